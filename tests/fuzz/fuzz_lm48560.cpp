// SPDX-License-Identifier: MIT
// Fuzz target: the lm48560 tool's argument handling, as run_tool(argc, argv)
// in this process. The input, split at NUL bytes, gives the words after the
// program's name ("write\0gain\0001f" is "lm48560 write gain 1f"). Each input
// runs on a device fresh from the factory: nothing a run stores (a
// siren_duration above all, which would make "signal on" wait) reaches the
// next one. "write" and "duration write" run the real nvram beside this
// executable to commit.
//
// After each run: the exit status is one the tool documents, the signal mask
// is as it was, the store reads back undamaged and the simulated chip holds no
// more than its four registers.
#include "cli.h"
#include "report.h"
#include "scratch_device.h"
#include "store/store.h"

#include <csignal>
#include <cstdint>
#include <span>
#include <string>

namespace {

using fuzz::check;

void check_store(nvram::Level level) {
    std::span<const char> payload;
    check(nvram::load(level, payload) == 0, "a run left the store unreadable");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    // The tool's main() names it for its reports; run_tool alone does not.
    tools::set_program_name("lm48560");
    fuzz::make_scratch_device();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Arguments args("lm48560", data, size);
    if (args.too_many()) {
        return 0;
    }
    fuzz::reset_scratch_device();

    sigset_t before;
    sigset_t after;
    sigprocmask(SIG_SETMASK, nullptr, &before);
    const int status = run_tool(args.argc(), args.argv());
    sigprocmask(SIG_SETMASK, nullptr, &after);

    check(status == exit_done || status == exit_failed || status == exit_usage,
          "run_tool returned an exit status the tool does not document");
    for (int sig = 1; sig < NSIG; ++sig) {
        check(sigismember(&before, sig) == sigismember(&after, sig),
              "run_tool left the signal mask changed");
    }
    check_store(nvram::Level::working);
    check_store(nvram::Level::committed);
    std::string registers;
    if (fuzz::read_file(fuzz::ram_dir() + "/lm48560-regs", registers)) {
        check(registers.size() <= 4, "the simulated chip holds more than four registers");
    }
    return 0;
}
