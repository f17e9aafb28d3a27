// SPDX-License-Identifier: MIT
// The lm48560 tool: its register table, argument checks and helpers.
#ifndef LM48560_CLI_H
#define LM48560_CLI_H

#include "exit_status.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Runs the sub-command that the arguments name and returns the exit status.
int run_tool(int argc, char **argv);

// One register the tool reaches by name: its index (LM48560_REG_*) and the
// command codes that read and write it. The names are string literals, so
// that name.data() is also a C string.
struct funcMapEntry {
    std::string_view name;
    int reg;
    int getIO;
    int setIO;
};

// Every register, one entry each, in register order: status and restore go
// through them in this order.
extern const std::array<funcMapEntry, 4> funcMap;

// The entry of the register called `name`, or nullptr.
const funcMapEntry *find_register(std::string_view name);

// The command codes of the register called `name`, or 0.
std::uint32_t func2getIO(std::string_view name);
std::uint32_t func2setIO(std::string_view name);

// The names as a message lists them: "shutdown, no_clip, gain or test_mode".
extern const char *const register_names;

// Prints the usage text on standard output.
void usage(const char *progname);

// Prints the complete help on standard output: every sub-command, the
// registers, the formats of values and durations, where the state lives and
// the exit statuses.
void help();

// The sub-commands, for the reason of a usage error.
inline constexpr const char *sub_commands =
    "read, write, signal, duration, status, restore, --version or -h";

// A usage error: "lm48560: " and the formatted reason on standard error, then
// the usage text on standard output. Returns exit_usage.
[[gnu::format(printf, 2, 3)]] int usage_error(const char *progname, const char *format, ...);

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

// The longest part of a text that a report quotes, and the buffer that holds
// the quote: each byte can take four characters, then the two quotes, "..."
// and the NUL.
inline constexpr std::size_t quoted_bytes = 32;
using QuotedText = std::array<char, (4 * quoted_bytes) + 6>;

// Quotes `text` for a one-line report: in double quotes, each '"' and '\'
// with a backslash before it, a line end and a tab as \n and \t, every
// other byte outside printable ASCII as a backslash and three octal digits;
// only the first quoted_bytes bytes, with "..." after the closing quote when
// there is more.
void quote_text(std::string_view text, QuotedText &out);

// "status": each register as "read" prints it, the siren on the chip, as
// recorded and as stored, and the stored duration. A part that cannot be read
// is reported and the rest still printed. Returns the exit status.
int status_command();

// "restore": writes each register of the table that has a stored
// "lm48560_REGISTER" value (in the grammar of parse_register_value) back to the chip as "write"
// does, bit 0 of register 0 clear, and prints its line as "write" does; then records the siren as
// off. What it cannot do is reported and the rest still done. Returns the exit status.
int restore_command();

// A timed switch-on whose deadline is past and whose caller and guardian are
// both gone, ended here (by "signal read" and "status"), with the ending
// signals held as for every switch: exit_done, or, when the end failed,
// exit_failed after a report of `command`'s that says where the siren stands.
int end_overdue_switch(const char *command);

// The sub-commands "signal WORD" and "duration WORD [VALUE]" (argv[2] on).
// They return the exit status, or exit_usage for a word they do not know.
int signal_command(std::string_view word);
int duration_command(int argc, char **argv);

// The tool's error report: "lm48560: " and the formatted text on standard
// error, then ": " and the platform's text for `status` when it is a negative
// status (0: none), after what standard output holds so far. Returns
// exit_failed.
[[gnu::format(printf, 2, 3)]] int fail(int status, const char *format, ...);

// The chip's lock file, which holds the register locks and the siren's
// record, for messages: its path, or a description where it has none.
const char *chip_lock_path();

// What to add to "cannot lock register NAME" for the status of
// lm48560_lock_register: a hint when another process kept the lock past the
// wait, else "".
const char *lock_hint(int locked);

// fail's report for a sub-command that goes on after it: standard output stays
// in its buffer, so that a closed pipe there (SIGPIPE) cannot stop the rest.
// Its lines then come after the reports.
[[gnu::format(printf, 2, 3)]] int report(int status, const char *format, ...);

// Runs "nvram commit": the nvram command beside this executable, or else the
// one on PATH. Returns 0 or a negative status, after reporting the failure.
int commit_store();

#endif
