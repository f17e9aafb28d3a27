// SPDX-License-Identifier: MIT
// Host build: a simulated LM48560 whose registers live in the file
// ram/lm48560-regs of the simulated device's folder. Byte i of the file is
// register i; a byte past the end of the file (or a missing file) reads 0x00,
// as the chip after power-up. A file longer than the registers is damaged.
// Each access is one pread or pwrite of one byte, so concurrent writers of
// different registers do not disturb each other.
//
// A failure is noted with the register file's path (errors.h). The simulated
// device's folder itself must be found: without it the chip is missing, and
// only a missing register file reads as registers at 0x00.
#include "platform.h"
#include "shared/errors.h"
#include "shared/files.h"
#include "shared/state_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *register_file = "lm48560-regs";
const char *ram = "";  // the RAM folder that holds it, once found

int check_register(int reg) {
    if (reg < 0 || reg >= LM48560_REGISTER_COUNT) {
        return platform::note_failure(-EINVAL, "the chip has no register %d (0 to %d)", reg,
                                      LM48560_REGISTER_COUNT - 1);
    }
    return 0;
}

// Opens the register file. Returns its descriptor, or a negative errno with
// the failure noted; without O_CREAT, a missing file sets `absent` instead.
int open_registers(int flags, bool &absent) {
    platform::StateDirs dirs{};
    int rc = platform::state_dirs(dirs);
    if (rc != 0) {
        return rc;
    }
    ram = dirs.ram;
    const int fd = platform::open_regular(AT_FDCWD, ram, register_file, flags,
                                          "open the register file", "the simulated chip");
    if (fd < 0) {
        absent = fd == -ENOENT;  // missing: only without O_CREAT
        return fd;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        rc = platform::note_failure(-err, "%s/%s: cannot inspect the register file: %s", ram,
                                    register_file, std::strerror(err));
    } else if (st.st_size > LM48560_REGISTER_COUNT) {
        rc = platform::note_failure(
            -EUCLEAN, "%s/%s: the register file is damaged: %lld bytes, more than the %d registers",
            ram, register_file, static_cast<long long>(st.st_size), LM48560_REGISTER_COUNT);
    }
    if (rc != 0) {
        close(fd);
        return rc;
    }
    return fd;
}

}  // namespace

extern "C" int i2cget_lm48560(int reg) {
    platform::clear_failure();
    const int bad = check_register(reg);
    if (bad != 0) {
        return bad;
    }
    bool absent = false;
    const int fd = open_registers(O_RDONLY, absent);
    if (absent) {
        return 0x00;
    }
    if (fd < 0) {
        return fd;
    }
    unsigned char byte = 0;
    const ssize_t n = pread(fd, &byte, 1, reg);
    const int err = errno;
    close(fd);
    if (n < 0) {
        return platform::note_failure(-err, "%s/%s: cannot read register %d: %s", ram,
                                      register_file, reg, std::strerror(err));
    }
    return byte;
}

extern "C" int i2cset_lm48560(int reg, uint8_t value) {
    platform::clear_failure();
    const int bad = check_register(reg);
    if (bad != 0) {
        return bad;
    }
    bool absent = false;
    const int fd = open_registers(O_RDWR | O_CREAT, absent);
    if (fd < 0) {
        return fd;
    }
    const ssize_t n = pwrite(fd, &value, 1, reg);
    const int err = n < 0 ? errno : EIO;
    close(fd);
    if (n != 1) {
        return platform::note_failure(-err, "%s/%s: cannot write register %d: %s", ram,
                                      register_file, reg, std::strerror(err));
    }
    return 0;
}
