// The lm48560 tool: its register table, argument checks and helpers.
#ifndef LM48560_CLI_H
#define LM48560_CLI_H

#include "exit_status.h"

#include <array>
#include <cstdint>
#include <string_view>

// Runs the sub-command that the arguments name and returns the exit status.
int run_tool(int argc, char **argv);

// One register the tool reaches by name, with the command codes that read and
// write it. Code 0 means no register has the name.
struct funcMapEntry {
    std::array<char, 32> name;
    std::uint32_t getIO;
    std::uint32_t setIO;
};

// Ends with an empty name.
extern const std::array<funcMapEntry, 5> funcMap;

std::uint32_t func2getIO(std::string_view name);
std::uint32_t func2setIO(std::string_view name);

// Prints the usage text on standard output.
void usage(const char *progname);

// Exit statuses: exit_status.h; and 128 plus a signal's number when that
// signal ended the siren's timed wait.

// A register value: optional leading white space, an optional 0x or 0X, then
// hexadecimal digits worth at most 0xFF, and nothing after. Returns false for
// anything else.
bool parse_register_value(std::string_view text, std::uint8_t &value);

// A duration typed for "duration write": decimal digits only (no sign, no
// white space, nothing after), worth 0 to 4294967295 seconds. Returns false
// for anything else. (What is already stored is read more leniently, by the
// siren's switch-on.)
bool parse_digits_seconds(std::string_view text, std::uint32_t &seconds);

// The sub-commands "signal WORD" and "duration WORD [VALUE]" (argv[2] on).
// They return the exit status, or exit_usage for a word they do not know.
int signal_command(std::string_view word);
int duration_command(int argc, char **argv);

// The tool's one error report: "lm48560: " and the formatted text on standard
// error, then ": " and the platform's text for `status` when it is a negative
// status (0: none). Returns exit_failed.
[[gnu::format(printf, 2, 3)]] int fail(int status, const char *format, ...);

// Runs "nvram commit": the nvram command beside this executable, or else the
// one on PATH. Returns 0 or a negative status, after reporting the failure.
int commit_store();

#endif
