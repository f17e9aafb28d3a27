// SPDX-License-Identifier: MIT
// How the device's tools report: one line on standard error, begun with the
// program's name, as in "nvram: cannot commit: CAUSE".
#ifndef LM48560_TOOLS_REPORT_H
#define LM48560_TOOLS_REPORT_H

#include <cstdarg>
#include <cstddef>
#include <string_view>

namespace tools {

// Names the program for every report ("lm48560", "nvram"): once, at the start
// of main (tool_main does it). The name is kept, not copied: give a string
// that lasts, such as a literal. Until then reports begin with ": ".
void set_program_name(const char *name);

// The longest text a report prints: what a format gives past it is cut off.
// (The texts of lm48560 stay well below it: its longest holds a path and two
// platform texts.)
inline constexpr std::size_t report_text_max = 8191;

// Formats a report's text into the reporter's buffer, cut at
// report_text_max bytes. The text stays valid until the next report.
[[gnu::format(printf, 1, 0)]] std::string_view format_text(const char *format, va_list args);

// Writes one report on standard error, in one write: the program's name and
// ": ", `text`, then for a negative `status` (a platform call's; 0: none) ": "
// and the platform's text for it (describe(), shared/errors.h), a line end,
// and last `after` as it is (a usage text, say).
void write_report(int status, std::string_view text, const char *after = "");

// The core of the tools' reporters: write_report of the formatted text.
[[gnu::format(printf, 2, 0)]] void vreport(int status, const char *format, va_list args);

// vreport, with the arguments given here.
[[gnu::format(printf, 2, 3)]] void report(int status, const char *format, ...);

// "argument" or "arguments", after a count, for a usage error's reason.
constexpr const char *arguments(int count) { return count == 1 ? "argument" : "arguments"; }

// The store's warnings (a damaged committed copy passed over for the other),
// as the program's handler (zemoNvramConfig_on_warning, platform.h) prints
// them: "PROGRAM: warning: TEXT", whole.
void print_warning(const char *text);

}  // namespace tools

#endif
