// SPDX-License-Identifier: MIT
// nvram: the device's NVRAM configuration store from the shell.
//
//   nvram get KEY        print the value and a line end; exit 1 without one
//   nvram set KEY=VALUE  set KEY in the working copy
//   nvram unset KEY      remove KEY from the working copy
//   nvram show           print every KEY=VALUE of the working copy
//   nvram commit         make the working copy the committed copy
//   nvram revert         discard the working copy: start again from the
//                        committed copy (or, when no committed copy is
//                        sound, set the damaged ones aside and start empty)
//   nvram -h | --help    the help, on standard output
//   nvram --version      "nvram VERSION", on standard output
//
// Exit status: 0 done, 1 no value or a failure, 2 usage, 3 a damaged store.
#include "exit_status.h"
#include "platform.h"
#include "shared/errors.h"
#include "std_descriptors.h"
#include "store/store.h"
#include "version.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

std::array<char, 4096> stdout_buffer{};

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
    "  show           print every KEY=VALUE of the working copy\n"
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

// Prints "nvram: " and the formatted text on standard error; for a negative
// `status` (a platform call's), then ": " and what failed. Returns the exit
// status for it: exit_damaged for a damaged store file, else exit_failed.
// The line goes out in one write (a text past the buffer is cut short).
__attribute__((format(printf, 2, 3))) int error(int status, const char *format, ...) {
    static std::array<char, 8192> text{};
    va_list args;
    va_start(args, format);
    // clang-tidy 14 finds the list uninitialized on its second and later runs
    // over a file that is built more than once, as this one is for the tests.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    std::fprintf(stderr, "nvram: %s%s%s\n", text.data(), status < 0 ? ": " : "",
                 status < 0 ? platform::describe(status) : "");
    return status == nvram::damaged ? exit_damaged : exit_failed;
}

// The store's warnings (a damaged copy passed over for the other).
void warn(const char *text) { std::fprintf(stderr, "nvram: warning: %s\n", text); }

int length(std::string_view text) { return static_cast<int>(text.size()); }

// A usage error: the reason, then the usage text, on standard error.
__attribute__((format(printf, 1, 2))) int usage_error(const char *format, ...) {
    static std::array<char, 512> text{};
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    std::fprintf(stderr, "nvram: %s\n%s", text.data(), usage_text);
    return exit_usage;
}

const char *arguments(int count) { return count == 1 ? "argument" : "arguments"; }

int refuse_key(std::string_view key) {
    return error(0, "invalid key \"%.*s\": a key is not empty and holds no '=' or newline",
                 length(key), key.data());
}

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

int show() {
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
        std::putchar('=');
        std::fwrite(value.data(), 1, value.size(), stdout);
        std::putchar('\n');
    }
    return exit_done;
}

int revert() {
    const int rc = nvram::revert();
    if (rc < 0) {
        return error(rc, "cannot revert");
    }
    if (rc > 0) {
        error(0, "no committed copy was sound: set aside %s; the store starts empty",
              nvram::set_aside());
    }
    return exit_done;
}

// The verbs and the number of arguments each takes.
struct Verb {
    std::string_view name;
    int count;
    const char *takes;
};
constexpr std::array<Verb, 9> verb_table{{
    {"get", 1, "one KEY"},
    {"set", 1, "one KEY=VALUE"},
    {"unset", 1, "one KEY"},
    {"show", 0, "no arguments"},
    {"commit", 0, "no arguments"},
    {"revert", 0, "no arguments"},
    {"--version", 0, "no arguments"},
    {"-h", 0, "no arguments"},
    {"--help", 0, "no arguments"},
}};

int run(int argc, char **argv) {
    if (argc < 2) {
        return usage_error("no verb: give %s", verbs);
    }
    const std::string_view verb = argv[1];
    const int count = argc - 2;
    const Verb *found = nullptr;
    for (const Verb &v : verb_table) {
        if (v.name == verb) {
            found = &v;
        }
    }
    if (found == nullptr) {
        return usage_error("no verb \"%s\": give %s", argv[1], verbs);
    }
    if (count != found->count) {
        return usage_error("%s takes %s, not %d %s", argv[1], found->takes, count,
                           arguments(count));
    }
    if (verb == "get") {
        return get(argv[2]);
    }
    if (verb == "set") {
        return set(argv[2]);
    }
    if (verb == "unset") {
        return unset(argv[2]);
    }
    if (verb == "show") {
        return show();
    }
    if (verb == "commit") {
        const int rc = nvram::commit();
        return rc < 0 ? error(rc, "cannot commit") : exit_done;
    }
    if (verb == "revert") {
        return revert();
    }
    if (verb == "--version") {
        std::printf("nvram %s\n", LM48560_VERSION);
        return exit_done;
    }
    std::fputs(usage_text, stdout);
    std::fwrite(help_text.data(), 1, help_text.size(), stdout);
    return exit_done;
}

}  // namespace

int main(int argc, char **argv) {
    if (!platform::open_std_descriptors()) {
        return exit_failed;
    }
    std::setvbuf(stdout, stdout_buffer.data(), _IOFBF, stdout_buffer.size());
    zemoNvramConfig_on_warning(warn);
    const int status = run(argc, argv);
    // A failed write to standard output is an error, whenever it happened.
    const int written = platform::flush_stdout();
    if (written < 0) {
        error(0, "cannot write the standard output: %s", std::strerror(-written));
        return status == exit_done ? exit_failed : status;
    }
    return status;
}
