// store_dump FILE: checks a store file as the store reads it and prints its
// entries, one KEY=VALUE line each. Exit status 0 for a sound file, 1 for a
// damaged one, 2 when the file cannot be read. The tests use it to read the
// committed copy directly, without the nvram command or the store's lock.
#include "store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: store_dump FILE\n", stderr);
        return 2;
    }
    std::FILE *file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "store_dump: %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    // One byte more than a store file may hold, so that a larger one shows.
    std::vector<char> data(nvram::max_file_size + 1);
    const std::size_t size = std::fread(data.data(), 1, data.size(), file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        std::fprintf(stderr, "store_dump: %s: read error\n", argv[1]);
        return 2;
    }
    std::span<const char> payload;
    if (nvram::decode(std::span<const char>(data.data(), size), payload) != 0) {
        std::fprintf(stderr, "store_dump: %s: damaged\n", argv[1]);
        return 1;
    }
    std::size_t pos = 0;
    std::string_view key;
    std::string_view value;
    while (nvram::next_entry(payload, pos, key, value)) {
        std::printf("%.*s=%.*s\n", static_cast<int>(key.size()), key.data(),
                    static_cast<int>(value.size()), value.data());
    }
    return std::fflush(stdout) == 0 ? 0 : 2;
}
