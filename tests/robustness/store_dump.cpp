// SPDX-License-Identifier: MIT
// store_dump FILE: checks a store file as the store reads it (a working copy,
// a committed copy of the single-file layout, or one of the two committed
// copies, told apart by its first bytes) and prints its entries, one
// KEY=VALUE line each.
//
// store_dump --committed SIM: prints the committed store of the simulated
// device in SIM as the store reads it: the newest sound copy (with the
// store's warning on standard error when the other one is damaged).
//
// Exit status 0 for a sound store, 1 for a damaged one, 2 when it cannot be
// read. The tests use it to read the committed store without the nvram
// command or the store's lock.
#include "shared/errors.h"
#include "store/store.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace {

int print(std::span<const char> payload) {
    std::size_t pos = 0;
    std::string_view key;
    std::string_view value;
    while (nvram::next_entry(payload, pos, key, value)) {
        std::printf("%.*s=%.*s\n", static_cast<int>(key.size()), key.data(),
                    static_cast<int>(value.size()), value.data());
    }
    return std::fflush(stdout) == 0 ? 0 : 2;
}

void warn(const char *text) { std::fprintf(stderr, "store_dump: warning: %s\n", text); }

int dump_committed(const char *sim) {
    if (setenv("LM48560_SIM_DIR", sim, 1) != 0) {
        return 2;
    }
    nvram::on_warning(warn);
    std::span<const char> payload;
    const int rc = nvram::load(nvram::Level::committed, payload);
    if (rc != 0) {
        std::fprintf(stderr, "store_dump: %s\n", platform::describe(rc));
        return rc == nvram::damaged ? 1 : 2;
    }
    return print(payload);
}

int dump_file(const char *path) {
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "store_dump: %s: %s\n", path, std::strerror(errno));
        return 2;
    }
    // One byte more than a store file may hold, so that a larger one shows.
    std::vector<char> data(nvram::max_copy_size + 1);
    const std::size_t size = std::fread(data.data(), 1, data.size(), file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        std::fprintf(stderr, "store_dump: %s: read error\n", path);
        return 2;
    }
    const std::span<const char> bytes(data.data(), size);
    std::span<const char> payload;
    std::uint32_t generation = 0;
    const bool copy = size >= 4 && std::memcmp(data.data(), "NVR2", 4) == 0;
    if ((copy ? nvram::decode_copy(bytes, payload, generation) : nvram::decode(bytes, payload)) !=
        0) {
        std::fprintf(stderr, "store_dump: %s: damaged\n", path);
        return 1;
    }
    return print(payload);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--committed") == 0) {
        return dump_committed(argv[2]);
    }
    if (argc != 2) {
        std::fputs("usage: store_dump FILE | store_dump --committed SIM\n", stderr);
        return 2;
    }
    return dump_file(argv[1]);
}
