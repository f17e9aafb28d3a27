// SPDX-License-Identifier: MIT
// The siren protocol's system steps on Linux: POSIX record locks and pread /
// pwrite on the platform's chip lock file, the monotonic clock, sigtimedwait.
//
// The locks are record locks, which the kernel releases when the process ends
// however it ends, so a killed process never leaves a register locked. (A
// process keeps the file open once, so no close of another descriptor drops a
// lock.)
#include "siren_steps.h"

#include "lm48560_api.h"
#include "platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <ctime>

namespace siren::steps {

namespace {

// One byte of the chip lock file, for a lock of `type`.
struct flock byte_range(int byte, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    return range;
}

int set_lock(int byte, short type) {
    const int fd = lm48560_chip_lock_file();
    if (fd < 0) {
        return fd;
    }
    struct flock range = byte_range(byte, type);
    for (;;) {
        if (fcntl(fd, F_SETLK, &range) == 0) {
            return 0;
        }
        if (errno == EAGAIN || errno == EACCES) {
            return -EAGAIN;
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

}  // namespace

ThreadState &thread_state() {
    thread_local ThreadState state;
    return state;
}

int try_lock(int byte) { return set_lock(byte, F_WRLCK); }

int wait_lock(int byte) {
    // Polled rather than waited for, so that a holder that is stopped or
    // stuck keeps nobody waiting past the limit.
    constexpr long poll_ns = 10000000;
    for (long waited_ns = 0;; waited_ns += poll_ns) {
        const int rc = set_lock(byte, F_WRLCK);
        if (rc != -EAGAIN || waited_ns >= static_cast<long>(LM48560_LOCK_WAIT_MS) * 1000000) {
            return rc;
        }
        const timespec pause{0, poll_ns};
        nanosleep(&pause, nullptr);
    }
}

void unlock(int byte) { set_lock(byte, F_UNLCK); }

int share_unlocked() { return set_lock(unlocked_byte, F_RDLCK); }

int unlocked_by_other() {
    const int fd = lm48560_chip_lock_file();
    if (fd < 0) {
        return fd;
    }
    struct flock range = byte_range(unlocked_byte, F_WRLCK);
    if (fcntl(fd, F_GETLK, &range) != 0) {
        return -errno;
    }
    return range.l_type == F_UNLCK ? 0 : 1;
}

long read_bytes(std::size_t offset, unsigned char *bytes, std::size_t size) {
    const int fd = lm48560_chip_lock_file();
    if (fd < 0) {
        return fd;
    }
    const ssize_t n = pread(fd, bytes, size, static_cast<off_t>(offset));
    return n < 0 ? -errno : static_cast<long>(n);
}

int write_bytes(std::size_t offset, const unsigned char *bytes, std::size_t size) {
    const int fd = lm48560_chip_lock_file();
    if (fd < 0) {
        return fd;
    }
    const ssize_t n = pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(size)) {
        return n < 0 ? -errno : -EIO;
    }
    return 0;
}

std::uint64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<std::uint64_t>(now.tv_sec) * 1000000000U) +
           static_cast<std::uint64_t>(now.tv_nsec);
}

int wait_until(std::uint64_t deadline, const sigset_t &signals) {
    constexpr std::uint64_t chunk_ns = 86400ULL * 1000000000ULL;  // a 32-bit time_t's worth
    for (;;) {
        const std::uint64_t now = now_ns();
        if (now >= deadline) {
            return 0;
        }
        const std::uint64_t left = deadline - now < chunk_ns ? deadline - now : chunk_ns;
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(left / 1000000000U);
        timeout.tv_nsec = static_cast<long>(left % 1000000000U);
        const int sig = sigtimedwait(&signals, nullptr, &timeout);
        if (sig > 0) {
            return sig;
        }
    }
}

}  // namespace siren::steps

// The process's signals: the interleaving test links its own in their place.
sigset_t siren::ending_signals() {
    constexpr std::array fixed{
        SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
        SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
        SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
    };
    sigset_t set;
    sigemptyset(&set);
    auto add = [&set](int sig) {
        struct sigaction action {};
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
            sigaddset(&set, sig);
        }
    };
    for (const int sig : fixed) {
        add(sig);
    }
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        add(sig);
    }
    return set;
}

sigset_t siren::hold_signals(const sigset_t &signals) {
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &signals, &old);
    return old;
}

void siren::release_signals(const sigset_t &old) { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
