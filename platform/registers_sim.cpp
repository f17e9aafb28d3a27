// Host build: a simulated LM48560 whose registers live in the file
// ram/lm48560-regs of the simulated device's folder. Byte i of the file is
// register i; a byte past the end of the file (or a missing file) reads 0x00,
// as the chip after power-up. A file longer than the four registers is
// damaged. Each access is one pread or pwrite of one byte, so concurrent
// writers of different registers do not disturb each other.
#include "platform.h"
#include "state_dirs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>

namespace {

constexpr int register_count = 4;

int open_registers(int flags) {
    platform::StateDirs dirs{};
    const int rc = platform::state_dirs(dirs);
    if (rc != 0) {
        return rc;
    }
    std::array<char, PATH_MAX> path{};
    if (std::snprintf(path.data(), path.size(), "%s/lm48560-regs", dirs.ram) >=
        static_cast<int>(path.size())) {
        return -ENAMETOOLONG;
    }
    const int fd = open(path.data(), flags | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -errno;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > register_count) {
        const int err = S_ISREG(st.st_mode) ? EUCLEAN : EIO;
        close(fd);
        return -err;
    }
    return fd;
}

}  // namespace

extern "C" int i2cget_lm48560(int reg) {
    if (reg < 0 || reg >= register_count) {
        return -EINVAL;
    }
    const int fd = open_registers(O_RDONLY);
    if (fd == -ENOENT) {
        return 0x00;
    }
    if (fd < 0) {
        return fd;
    }
    unsigned char byte = 0;
    const ssize_t n = pread(fd, &byte, 1, reg);
    const int err = errno;
    close(fd);
    return n < 0 ? -err : byte;
}

extern "C" int i2cset_lm48560(int reg, uint8_t value) {
    if (reg < 0 || reg >= register_count) {
        return -EINVAL;
    }
    const int fd = open_registers(O_RDWR | O_CREAT);
    if (fd < 0) {
        return fd;
    }
    const ssize_t n = pwrite(fd, &value, 1, reg);
    const int err = n < 0 ? errno : EIO;
    close(fd);
    return n == 1 ? 0 : -err;
}
