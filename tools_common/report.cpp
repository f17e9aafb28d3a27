// SPDX-License-Identifier: MIT
#include "report.h"

#include "shared/errors.h"

#include <array>
#include <cstdio>

namespace tools {
namespace {

const char *program_name = "";

}  // namespace

void set_program_name(const char *name) { program_name = name; }

std::string_view format_text(const char *format, va_list args) {
    static std::array<char, report_text_max + 1> text{};
    // clang-tidy 14 finds the list uninitialized when one run checks this
    // file after another (as CI runs it, a few files at a time).
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    std::vsnprintf(text.data(), text.size(), format, args);
    return text.data();
}

void write_report(int status, std::string_view text, const char *after) {
    // The whole line in one printf, so that it goes out in one write and the
    // reports of processes that share standard error do not mix.
    std::fprintf(stderr, "%s: %.*s%s%s\n%s", program_name, static_cast<int>(text.size()),
                 text.data(), status < 0 ? ": " : "", status < 0 ? platform::describe(status) : "",
                 after);
}

void vreport(int status, const char *format, va_list args) {
    write_report(status, format_text(format, args));
}

void report(int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vreport(status, format, args);
    va_end(args);
}

void print_warning(const char *text) {
    std::fprintf(stderr, "%s: warning: %s\n", program_name, text);
}

}  // namespace tools
