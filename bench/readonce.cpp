// SPDX-License-Identifier: MIT
// The least a read of the committed store can cost after a restart: a
// program that reads the two copies' headers and then one payload, the
// bytes that "nvram get" reads.
//   readonce COPY OTHER SIZE      (SIZE: the header and payload of COPY)
#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cstdlib>

int main(int argc, char **argv) {
    static std::array<char, 65540> data{};
    const long size = argc == 4 ? std::atol(argv[3]) : -1;
    if (size < 16 || static_cast<std::size_t>(size) > data.size()) {
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    const int other = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0 || other < 0 || pread(fd, data.data(), 16, 0) != 16 ||
        pread(other, data.data(), 16, 0) != 16 ||
        pread(fd, data.data() + 16, static_cast<std::size_t>(size) - 16, 16) != size - 16) {
        return 1;
    }
    return close(fd) == 0 && close(other) == 0 ? 0 : 1;
}
