#include "cli.h"
#include "errors.h"

#include <cstdio>

int fail(const char *what, const char *subject, int status) {
    std::fflush(stdout);
    if (subject != nullptr) {
        std::fprintf(stderr, "lm48560: %s %s: %s\n", what, subject, platform::describe(status));
    } else {
        std::fprintf(stderr, "lm48560: %s: %s\n", what, platform::describe(status));
    }
    return exit_failed;
}
