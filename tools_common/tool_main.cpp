// SPDX-License-Identifier: MIT
#include "tool_main.h"

#include "exit_status.h"
#include "platform.h"
#include "report.h"
#include "std_descriptors.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace tools {
namespace {

// Standard output's buffer: stdio would take one from the heap.
std::array<char, 4096> stdout_buffer{};

}  // namespace

int tool_main(const char *name, int argc, char **argv, int (*run)(int argc, char **argv)) {
    if (!open_std_descriptors()) {
        return exit_failed;
    }
    set_program_name(name);
    // This must come before the first output to stdout. The array is static because stdio still
    // holds it after this function returns, until the program exits.
    std::setvbuf(stdout, stdout_buffer.data(), _IOFBF, stdout_buffer.size());
    zemoNvramConfig_on_warning(print_warning);
    const int status = run(argc, argv);
    const int written = flush_stdout();
    if (written < 0) {
        // The sign is turned back for strerror: -ENOSPC from flush_stdout becomes ENOSPC.
        report(0, "cannot write the standard output: %s", std::strerror(-written));
        // A status other than exit_done is kept, so the write error does not hide what run itself
        // reported.
        return status == exit_done ? exit_failed : status;
    }
    return status;
}

}  // namespace tools
