#include "cli.h"
#include "errors.h"

#include <cstdarg>
#include <cstdio>

int fail(int status, const char *format, ...) {
    // What the tool printed so far comes first, as on a terminal both meet.
    std::fflush(stdout);
    std::fputs("lm48560: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    if (status < 0) {
        std::fprintf(stderr, ": %s", platform::describe(status));
    }
    std::fputc('\n', stderr);
    return exit_failed;
}
