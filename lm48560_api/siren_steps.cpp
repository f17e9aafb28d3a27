// SPDX-License-Identifier: MIT
// The siren protocol's system steps on Linux: POSIX record locks and pread /
// pwrite on the platform's chip lock file, the monotonic clock, and the
// switch-on's watch over the signals that would end the process.
//
// The locks are record locks, which the kernel releases when the process ends
// however it ends, so a killed process never leaves a register locked. (A
// process keeps the file open once, so no close of another descriptor drops a
// lock.)
#include "siren_steps.h"

#include "lm48560_api.h"
#include "platform.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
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

namespace {

// The watch over the ending signals while a switch-on runs. The handler reads
// and writes only these lock-free atomics, and makes system calls only.
std::atomic<int> caught{0};         // the first signal caught, or 0
std::atomic<pid_t> waiter{0};       // the thread that waits and ends the switch-on
std::atomic<bool> watching{false};  // a switch-on of this process has the watch
std::atomic<bool> ended{true};      // ... and has ended: the signal may act
std::atomic<int> wake_read{-1};     // a pipe that the handler writes a byte to,
std::atomic<int> wake_write{-1};    // kept open for the process's life
sigset_t watched;                   // the signals that have the handler

// How long a thread that caught an ending signal waits for the switch-on to
// end (whose steps wait at most for register 0's lock and then for the
// store's, ten seconds with our platform: exclusive_lock_wait_ms in
// platform/store/lock.cpp), and one second more: past that it silences the
// chip itself and ends the process.
constexpr std::uint64_t handover_ns = (LM48560_LOCK_WAIT_MS + 11000ULL) * 1000000ULL;

extern "C" {
static void on_ending_signal(int sig) {
    const int saved = errno;
    int none = 0;
    caught.compare_exchange_strong(none, sig);
    const int fd = wake_write.load();
    if (fd >= 0) {
        const char byte = 0;
        const ssize_t woke = write(fd, &byte, 1);  // full pipe: already woken
        static_cast<void>(woke);
    }
    if (gettid() != waiter.load()) {
        // Another thread: the waiting thread ends the switch-on, the
        // process's end follows from there; this thread stays here meanwhile,
        // as it would have ended. Should the waiting thread not get there, the
        // chip is silenced from here.
        const std::uint64_t limit = now_ns() + handover_ns;
        while (!ended.load() && now_ns() < limit) {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
        if (!ended.load()) {
            siren::silence_at_once();
            struct sigaction fallback {};
            fallback.sa_handler = SIG_DFL;
            sigaction(sig, &fallback, nullptr);
            raise(sig);  // held back while the handler runs, then the process ends
        }
    }
    errno = saved;
}
}

}  // namespace

bool watch_signals(const sigset_t &signals) {
    bool idle = false;
    if (!watching.compare_exchange_strong(idle, true)) {
        return false;  // another thread's switch-on has it
    }
    caught.store(0);
    waiter.store(gettid());
    ended.store(false);
    if (wake_read.load() < 0) {
        std::array<int, 2> fds{};
        if (pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) == 0) {
            wake_read.store(fds[0]);
            wake_write.store(fds[1]);
        }
    }
    std::array<char, 64> drain{};
    const int fd = wake_read.load();
    while (fd >= 0 && read(fd, drain.data(), drain.size()) > 0) {
    }
    struct sigaction ours {};
    ours.sa_handler = on_ending_signal;
    ours.sa_mask = signals;
    sigemptyset(&watched);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (sigismember(&signals, sig) != 1 || sigaction(sig, &ours, &old) != 0) {
            continue;
        }
        if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL) {
            sigaddset(&watched, sig);
        } else {
            sigaction(sig, &old, nullptr);  // the program's: left to it
        }
    }
    return true;
}

void unwatch_signals() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now {};
        if (sigismember(&watched, sig) == 1 && sigaction(sig, nullptr, &now) == 0 &&
            (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == on_ending_signal) {
            sigaction(sig, &fallback, nullptr);
        }
    }
    ended.store(true);
    watching.store(false);
}

int caught_signal() { return caught.load(); }

int wait_until(std::uint64_t deadline) {
    // Without the pipe, a catch in another thread is seen within a poll.
    constexpr std::uint64_t chunk_ns = 86400ULL * 1000000000ULL;  // a 32-bit time_t's worth
    constexpr std::uint64_t poll_ns = 50000000;
    for (;;) {
        const int sig = caught.load();
        if (sig != 0) {
            return sig;
        }
        const std::uint64_t now = now_ns();
        if (now >= deadline) {
            return 0;
        }
        pollfd wake{wake_read.load(), POLLIN, 0};
        const std::uint64_t most = wake.fd >= 0 ? chunk_ns : poll_ns;
        const std::uint64_t left = deadline - now < most ? deadline - now : most;
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(left / 1000000000U);
        timeout.tv_nsec = static_cast<long>(left % 1000000000U);
        // Interrupted by a handler of the program's, or woken: look again.
        ppoll(&wake, wake.fd >= 0 ? 1 : 0, &timeout, nullptr);
    }
}

void end_by_signal(int sig, const sigset_t &program_mask) {
    pthread_sigmask(SIG_SETMASK, &program_mask, nullptr);
    if (sigismember(&program_mask, sig) == 1) {
        kill(getpid(), sig);  // to a thread that takes it, as it came
    } else {
        raise(sig);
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
