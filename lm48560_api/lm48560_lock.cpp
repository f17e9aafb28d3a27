// Device-wide register locks, and the siren's record of the last switch.
//
// Both live in the platform's chip lock file. Byte r is register r's lock: a
// POSIX record lock, which the kernel releases when the process ends however
// it ends, so a killed process never leaves a register locked. (A process
// keeps the file open once, so no close of another descriptor drops a lock.)
// Bytes 16 to 24 are the siren's record: a generation number (u64 LE) that
// every switch-on and switch-off raises under register 0's lock, then the
// state it switched to (1 on, 0 off). A missing record reads generation 0.
#include "siren_record.h"

#include "lm48560_api.h"
#include "platform.h"

#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <ctime>

namespace {

constexpr off_t record_offset = 16;
constexpr std::size_t record_size = 9;

int lock_byte(int reg, short type) {
    if (reg < 0 || reg >= LM48560_REGISTER_COUNT) {
        return -EINVAL;
    }
    const int fd = lm48560_chip_lock_file();
    if (fd < 0) {
        return fd;
    }
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = reg;
    range.l_len = 1;
    // Polled rather than waited for, so that a holder that is stopped or
    // stuck keeps nobody waiting past lm48560_lock_wait_ms.
    constexpr long poll_ns = 10000000;
    for (long waited_ns = 0;; waited_ns += poll_ns) {
        if (fcntl(fd, F_SETLK, &range) == 0) {
            return 0;
        }
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            return -errno;
        }
        if (waited_ns >= static_cast<long>(lm48560_lock_wait_ms) * 1000000) {
            return -EAGAIN;
        }
        const timespec pause{0, poll_ns};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

int lm48560_lock_register(int reg) { return lock_byte(reg, F_WRLCK); }

void lm48560_unlock_register(int reg) { lock_byte(reg, F_UNLCK); }

namespace siren {

int read_record(Record &record) {
    const int fd = lm48560_chip_lock_file();
    if (fd < 0) {
        return fd;
    }
    std::array<unsigned char, record_size> bytes{};
    const ssize_t n = pread(fd, bytes.data(), bytes.size(), record_offset);
    if (n < 0) {
        return -errno;
    }
    record = Record{};
    if (static_cast<std::size_t>(n) == bytes.size()) {
        for (std::size_t i = 8; i-- > 0;) {
            record.generation = (record.generation << 8) | bytes[i];
        }
        record.on = bytes[8] == 1;
    }
    return 0;
}

int raise_record(bool on, std::uint64_t &generation) {
    generation = 0;
    Record record{};
    int rc = read_record(record);
    if (rc < 0) {
        return rc;
    }
    const std::uint64_t next = record.generation + 1;
    std::array<unsigned char, record_size> bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>((next >> (8 * i)) & 0xFFU);
    }
    bytes[8] = on ? 1 : 0;
    const ssize_t n = pwrite(lm48560_chip_lock_file(), bytes.data(), bytes.size(), record_offset);
    if (n != static_cast<ssize_t>(bytes.size())) {
        return n < 0 ? -errno : -EIO;
    }
    generation = next;
    return 0;
}

}  // namespace siren
