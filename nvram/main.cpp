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
//   nvram -h | --help    the usage text, on standard output
//   nvram --version      "nvram VERSION", on standard output
//
// Exit status: 0 done, 1 no value or a failure, 2 usage, 3 a damaged store.
#include "errors.h"
#include "exit_status.h"
#include "platform.h"
#include "std_descriptors.h"
#include "store.h"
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

int usage(std::FILE *to, int status) {
    std::fputs("usage: nvram get KEY | set KEY=VALUE | unset KEY | show | commit | revert\n", to);
    return status;
}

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
        error(0, "set needs KEY=VALUE, not \"%s\"", assignment);
        return exit_usage;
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

int run(int argc, char **argv) {
    const std::string_view verb = argc > 1 ? argv[1] : "";
    if (argc == 3 && verb == "get") {
        return get(argv[2]);
    }
    if (argc == 3 && verb == "set") {
        return set(argv[2]);
    }
    if (argc == 3 && verb == "unset") {
        return unset(argv[2]);
    }
    if (argc == 2 && verb == "show") {
        return show();
    }
    if (argc == 2 && verb == "commit") {
        const int rc = nvram::commit();
        return rc < 0 ? error(rc, "cannot commit") : exit_done;
    }
    if (argc == 2 && verb == "revert") {
        return revert();
    }
    if (argc == 2 && verb == "--version") {
        std::printf("nvram %s\n", LM48560_VERSION);
        return exit_done;
    }
    if (argc == 2 && (verb == "-h" || verb == "--help")) {
        return usage(stdout, exit_done);
    }
    return usage(stderr, exit_usage);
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
