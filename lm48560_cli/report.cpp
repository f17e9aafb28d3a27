// SPDX-License-Identifier: MIT
// The lm48560 tool's reporters, on the reporter both tools share (report.h),
// and the texts its reports take.
#include "report.h"
#include "cli.h"
#include "shared/state_dirs.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

const char *chip_lock_path() {
    static platform::PathBuffer path{};
    if (platform::state_path(path, platform::Folder::ram, "lm48560.lock") != 0) {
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
    tools::vreport(status, format, args);
    va_end(args);
    return exit_failed;
}

int usage_error(const char *progname, const char *format, ...) {
    va_list args;
    va_start(args, format);
    tools::vreport(0, format, args);
    va_end(args);
    usage(progname);
    return exit_usage;
}

int report(int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    tools::vreport(status, format, args);
    va_end(args);
    return exit_failed;
}
