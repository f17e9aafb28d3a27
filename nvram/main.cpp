// nvram: the device's NVRAM configuration store from the shell.
//
//   nvram get KEY        print the value and a line end; exit 1 without one
//   nvram set KEY=VALUE  set KEY in the working copy
//   nvram unset KEY      remove KEY from the working copy
//   nvram show           print every KEY=VALUE of the working copy
//   nvram commit         make the working copy the committed copy
//   nvram revert         discard the working copy: start again from the
//                        committed copy (or, when that is damaged, set it
//                        aside as nvram.damaged and start empty)
//
// Exit status: 0 done, 1 no value or a failure, 2 usage, 3 a damaged store.
#include "errors.h"
#include "store.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

std::array<char, 4096> stdout_buffer{};

constexpr int exit_done = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr int exit_damaged = 3;

int usage() {
    std::fputs("usage: nvram get KEY | set KEY=VALUE | unset KEY | show | commit | revert\n",
               stderr);
    return exit_usage;
}

int fail(const char *what, std::string_view key, int status) {
    std::fprintf(stderr, "nvram: %s%s%.*s: %s\n", what, key.empty() ? "" : " ",
                 static_cast<int>(key.size()), key.empty() ? "" : key.data(),
                 platform::describe(status));
    return status == -EUCLEAN ? exit_damaged : exit_failed;
}

int refuse_key(std::string_view key) {
    std::fprintf(stderr,
                 "nvram: invalid key \"%.*s\": a key is not empty and holds no '=' or newline\n",
                 static_cast<int>(key.size()), key.data());
    return exit_failed;
}

int get(const char *key) {
    if (!nvram::valid_key(key)) {
        return refuse_key(key);
    }
    const char *value = nullptr;
    const int rc = nvram::get(key, value);
    if (rc < 0) {
        return fail("cannot read", key, rc);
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
        std::fprintf(stderr, "nvram: set needs KEY=VALUE, not \"%s\"\n", assignment);
        return exit_usage;
    }
    const std::string_view key(assignment, static_cast<std::size_t>(eq - assignment));
    if (!nvram::valid_key(key)) {
        return refuse_key(key);
    }
    const int rc = nvram::set(key, eq + 1);
    return rc < 0 ? fail("cannot set", key, rc) : exit_done;
}

int unset(const char *key) {
    if (!nvram::valid_key(key)) {
        return refuse_key(key);
    }
    const int rc = nvram::set(key, nullptr);
    return rc < 0 ? fail("cannot unset", key, rc) : exit_done;
}

int show() {
    std::span<const char> payload;
    const int rc = nvram::load(nvram::Level::working, payload);
    if (rc < 0) {
        return fail("cannot read the store", {}, rc);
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
        return rc < 0 ? fail("cannot commit", {}, rc) : exit_done;
    }
    if (argc == 2 && verb == "revert") {
        const int rc = nvram::revert();
        if (rc == 1) {
            std::fprintf(stderr,
                         "nvram: the committed copy was damaged: set aside as %s.damaged; "
                         "the store starts empty\n",
                         nvram::damaged_file());
        }
        return rc < 0 ? fail("cannot revert", {}, rc) : exit_done;
    }
    return usage();
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, stdout_buffer.data(), _IOFBF, stdout_buffer.size());
    const int status = run(argc, argv);
    if (std::fflush(stdout) != 0) {
        std::perror("nvram: standard output");
        return exit_failed;
    }
    return status;
}
