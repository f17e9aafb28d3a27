// SPDX-License-Identifier: MIT
// lm48560: reads and writes the siren's LM48560 registers by name, keeping
// each written value in the NVRAM store, and switches the siren.
#include "cli.h"
#include "platform.h"
#include "std_descriptors.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Standard output gets a buffer of ours: stdio would take one from the heap.
std::array<char, 4096> stdout_buffer{};

// The store's warnings (a damaged copy passed over for the other), as they
// arise.
void warn(const char *text) { std::fprintf(stderr, "lm48560: warning: %s\n", text); }

}  // namespace

int main(int argc, char **argv) {
    if (!platform::open_std_descriptors()) {
        return exit_failed;
    }
    std::setvbuf(stdout, stdout_buffer.data(), _IOFBF, stdout_buffer.size());
    zemoNvramConfig_on_warning(warn);
    const int status = run_tool(argc, argv);
    // Standard output is written here, after everything else (a commit
    // included), so that neither a full disk nor a closed pipe (SIGPIPE) can
    // stop a sub-command half way. A write that failed, here or earlier, is
    // an error.
    const int written = platform::flush_stdout();
    if (written < 0) {
        fail(0, "cannot write the standard output: %s", std::strerror(-written));
        return status == exit_done ? exit_failed : status;
    }
    return status;
}
