// SPDX-License-Identifier: MIT
// nvram: the device's NVRAM configuration store from the shell.
//
//   nvram get KEY        print the value and a line end; exit 1 without one
//   nvram set KEY=VALUE  set KEY in the working copy
//   nvram unset KEY      remove KEY from the working copy
//   nvram show           print every KEY=VALUE of the working copy, one a
//                        line (a value's newline as a line end and '=')
//   nvram commit         make the working copy the committed copy
//   nvram revert         discard the working copy: start again from the
//                        committed copy (or, when no committed copy is
//                        sound, set the damaged ones aside and start empty)
//   nvram -h | --help    the help, on standard output
//   nvram --version      "nvram VERSION", on standard output
//
// Exit status: 0 done, 1 no value or a failure, 2 usage, 3 a damaged store.
#include "nvram.h"

#include "exit_status.h"
#include "find_named.h"
#include "report.h"
#include "store/store.h"
#include "tool_main.h"
#include "version.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// A damaged store: nvram's own status (exit_status.h says why).
constexpr int exit_damaged = 3;

constexpr const char *usage_text =
    "usage: nvram get KEY | set KEY=VALUE | unset KEY | show | commit | revert\n";

constexpr const char *verbs = "get, set, unset, show, commit, revert, --version or -h";

// The help: what -h and --help print.
constexpr std::string_view help_text =
    "\n"
    "  get KEY        print the value and a line end; exit 1 when KEY has none\n"
    "  set KEY=VALUE  set KEY in the working copy\n"
    "  unset KEY      remove KEY from the working copy\n"
    "  show           print every KEY=VALUE of the working copy, one a line; each\n"
    "                 newline of a value starts a line that starts with '='\n"
    "  commit         make the working copy the committed copy (on flash)\n"
    "  revert         discard the working copy: start again from the committed copy\n"
    "  --version      print the version\n"
    "  -h, --help     print this help\n"
    "\n"
    "A key is not empty and holds no '=' or line end; a value is any text. The\n"
    "working copy is lost at restart, the committed copy is kept. Every user of\n"
    "the store runs as one user: its folders must belong to that user.\n"
    "\n"
    "Exit status: 0 done; 1 no value, or refused or failed (the reason on standard\n"
    "error); 2 arguments not understood; 3 a damaged store.\n"
    "\n"
    "See nvram(8).\n";

// A failure: "nvram: " and the formatted text on standard error; for a
// negative `status` (a platform call's), then ": " and what failed. Returns
// the exit status for it: exit_damaged for a damaged store file, else
// exit_failed.
[[gnu::format(printf, 2, 3)]] int error(int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    tools::vreport(status, format, args);
    va_end(args);
    return status == nvram::damaged ? exit_damaged : exit_failed;
}

// A notice: what a command that succeeded did beyond what was asked, as
// "nvram: " and the formatted text on standard error. The exit status stays
// the command's.
[[gnu::format(printf, 1, 2)]] void notice(const char *format, ...) {
    va_list args;
    va_start(args, format);
    tools::vreport(0, format, args);
    va_end(args);
}

int length(std::string_view text) { return static_cast<int>(text.size()); }

// The longest reason a usage error prints: an argument it quotes can be of
// any length.
constexpr std::size_t usage_reason_max = 511;

// A usage error: "nvram: ", the reason and the usage text on standard error,
// in one write.
[[gnu::format(printf, 1, 2)]] int usage_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::string_view reason = tools::format_text(format, args);
    va_end(args);
    tools::write_report(0, reason.substr(0, usage_reason_max), usage_text);
    return exit_usage;
}

int refuse_key(std::string_view key) {
    return error(0, "invalid key \"%.*s\": a key is not empty and holds no '=' or newline",
                 length(key), key.data());
}

// Each verb's function takes the verb's one argument, or nullptr for a verb
// that takes none, and returns the exit status.

int get(const char *key) {
    if (!nvram::valid_key(key)) {
        return refuse_key(key);
    }
    const char *value = nullptr;
    const int rc = nvram::get(key, value);
    if (rc < 0) {
        return error(rc, "cannot read %s", key);
    }
    if (rc == 0) {
        return exit_failed;
    }
    std::fputs(value, stdout);
    std::putchar('\n');
    return exit_done;
}

int set(const char *assignment) {
    const char *eq = std::strchr(assignment, '=');
    if (eq == nullptr) {
        return usage_error("set needs KEY=VALUE, not \"%s\"", assignment);
    }
    const std::string_view key(assignment, static_cast<std::size_t>(eq - assignment));
    if (!nvram::valid_key(key)) {
        return refuse_key(key);
    }
    const int rc = nvram::set(key, eq + 1);
    return rc < 0 ? error(rc, "cannot set %.*s", length(key), key.data()) : exit_done;
}

int unset(const char *key) {
    if (!nvram::valid_key(key)) {
        return refuse_key(key);
    }
    const int rc = nvram::set(key, nullptr);
    return rc < 0 ? error(rc, "cannot unset %s", key) : exit_done;
}

// An entry's value as show prints it, from its '=' on: "=VALUE" and a line
// end. A newline in the value ends the line and starts the next with '=', so
// that each line of the value after its first starts with '=', where no key
// can start (a key is not empty): no line of a value reads as an entry of its
// own, and the value is still there byte for byte, each newline as a line
// end and an '='. A value without a newline prints as it is.
void show_value(std::string_view value) {
    for (;;) {
        std::putchar('=');
        const std::size_t end = value.find('\n');
        std::fwrite(value.data(), 1, std::min(end, value.size()), stdout);
        std::putchar('\n');
        if (end == std::string_view::npos) {
            return;
        }
        value.remove_prefix(end + 1);
    }
}

int show(const char * /*none*/) {
    std::span<const char> payload;
    const int rc = nvram::load(nvram::Level::working, payload);
    if (rc < 0) {
        return error(rc, "cannot read the store");
    }
    std::size_t pos = 0;
    std::string_view key;
    std::string_view value;
    while (nvram::next_entry(payload, pos, key, value)) {
        std::fwrite(key.data(), 1, key.size(), stdout);
        show_value(value);
    }
    return exit_done;
}

int commit(const char * /*none*/) {
    const int rc = nvram::commit();
    return rc < 0 ? error(rc, "cannot commit") : exit_done;
}

int revert(const char * /*none*/) {
    const int rc = nvram::revert();
    if (rc < 0) {
        return error(rc, "cannot revert");
    }
    if (rc > 0) {
        notice("no committed copy was sound: set aside %s; the store starts empty",
               nvram::set_aside());
    }
    return exit_done;
}

int version(const char * /*none*/) {
    std::printf("nvram %s\n", LM48560_VERSION);
    return exit_done;
}

int help(const char * /*none*/) {
    std::fputs(usage_text, stdout);
    std::fwrite(help_text.data(), 1, help_text.size(), stdout);
    return exit_done;
}

// The verbs: the number of arguments each takes, in words for a usage error,
// and its function.
struct Verb {
    std::string_view name;
    int count;
    const char *takes;
    int (*run)(const char *argument);
};
constexpr std::array<Verb, 9> verb_table{{
    {"get", 1, "one KEY", get},
    {"set", 1, "one KEY=VALUE", set},
    {"unset", 1, "one KEY", unset},
    {"show", 0, "no arguments", show},
    {"commit", 0, "no arguments", commit},
    {"revert", 0, "no arguments", revert},
    {"--version", 0, "no arguments", version},
    {"-h", 0, "no arguments", help},
    {"--help", 0, "no arguments", help},
}};

int run(int argc, char **argv) {
    if (argc < 2) {
        return usage_error("no verb: give %s", verbs);
    }
    const Verb *verb = tools::find_named(verb_table, argv[1]);
    if (verb == nullptr) {
        return usage_error("no verb \"%s\": give %s", argv[1], verbs);
    }
    const int count = argc - 2;
    if (count != verb->count) {
        return usage_error("%s takes %s, not %d %s", argv[1], verb->takes, count,
                           tools::arguments(count));
    }
    return verb->run(count == 1 ? argv[2] : nullptr);
}

}  // namespace

int nvram_main(int argc, char **argv) { return tools::tool_main("nvram", argc, argv, run); }
