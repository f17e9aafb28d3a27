// SPDX-License-Identifier: MIT
// The least a commit can cost: a program that writes SIZE bytes over the
// start of FILE, in place, and flushes them once (fdatasync).
//   flushonce FILE SIZE
#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cstdlib>

int main(int argc, char **argv) {
    static std::array<char, 65536> data{};
    const long size = argc == 3 ? std::atol(argv[2]) : -1;
    if (size < 0 || static_cast<std::size_t>(size) > data.size()) {
        return 2;
    }
    const int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, data.data(), static_cast<std::size_t>(size), 0) != size ||
        fdatasync(fd) != 0) {
        return 1;
    }
    return close(fd) == 0 ? 0 : 1;
}
