// SPDX-License-Identifier: MIT
#include "cli.h"
#include "shared/errors.h"
#include "shared/state_dirs.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

int vreport(int status, const char *format, va_list args) {
    std::fputs("lm48560: ", stderr);
    // clang-tidy 14 finds the list uninitialized on its second and later runs
    // over a file that is built more than once, as this one is for the tests.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    std::vfprintf(stderr, format, args);
    if (status < 0) {
        std::fprintf(stderr, ": %s", platform::describe(status));
    }
    std::fputc('\n', stderr);
    return exit_failed;
}

}  // namespace

const char *chip_lock_path() {
    static platform::PathBuffer path{};
    platform::StateDirs dirs{};
    if (platform::state_dirs(dirs) != 0 ||
        std::snprintf(path.data(), path.size(), "%s/lm48560.lock", dirs.ram) >=
            static_cast<int>(path.size())) {
        return "the chip's lock file (lm48560.lock in the RAM folder)";
    }
    return path.data();
}

const char *lock_hint(int locked) {
    return locked == -EAGAIN ? " (another process has held it too long)" : "";
}

int fail(int status, const char *format, ...) {
    // What the tool printed so far comes first, as on a terminal both meet.
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    vreport(status, format, args);
    va_end(args);
    return exit_failed;
}

int usage_error(const char *progname, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vreport(0, format, args);
    va_end(args);
    usage(progname);
    return exit_usage;
}

int report(int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vreport(status, format, args);
    va_end(args);
    return exit_failed;
}
