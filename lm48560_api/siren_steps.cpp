// SPDX-License-Identifier: MIT
// The siren protocol's system steps on Linux: POSIX record locks and pread /
// pwrite on the platform's chip lock file, each lock byte held by one thread
// of the process at a time, the monotonic clock, the naps of the timed wait,
// and the start and end of a timed switch-on's guardian.
//
// The file locks are record locks, which the kernel releases when the
// process ends however it ends, so a killed process never leaves a register
// locked. (A process keeps the file open once, so no close of another
// descriptor drops a lock.) They belong to the process: which of its threads
// holds a byte is kept beside them, in an atomic per byte, and a child made
// by fork starts holding none, as with the file locks.
#include "siren_steps.h"

#include "platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#ifndef LM48560_GUARD_PATH
#define LM48560_GUARD_PATH "/usr/lib/lm48560/lm48560-guard"
#endif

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

// The pause between two tries of a lock that is held: polled rather than
// waited for, so that a holder that is stopped or stuck keeps nobody waiting
// past the limit.
constexpr long lock_poll_ns = 2000000;

void pause_for_lock() {
    const timespec pause{0, lock_poll_ns};
    nanosleep(&pause, nullptr);
}

// The thread that holds each lock byte within this process (0: none).
constexpr int lock_bytes = 64;
std::array<std::atomic<pid_t>, lock_bytes> holders{};

// A child made by fork holds none of its parent's record locks, so it starts
// with no holder: the threads named are its parent's.
void forget_holders() {
    for (std::atomic<pid_t> &holder : holders) {
        holder.store(0);
    }
}

// forget_holders() registered for the children of fork, once for the
// process (pthread_once: no guarded static, which would need the C++
// runtime library): 0, or the negative errno of the registration.
pthread_once_t forks_watched = PTHREAD_ONCE_INIT;
int watch_error = 0;

void register_fork_handler() { watch_error = pthread_atfork(nullptr, nullptr, forget_holders); }

int watch_forks() {
    pthread_once(&forks_watched, register_fork_handler);
    return -watch_error;
}

}  // namespace

ThreadState &thread_state() {
    thread_local ThreadState state;
    return state;
}

int hold_in_process(int byte, std::uint64_t deadline) {
    if (byte < 0 || byte >= lock_bytes) {
        return -EINVAL;
    }
    if (const int rc = watch_forks(); rc < 0) {
        return rc;
    }
    const pid_t self = gettid();
    std::atomic<pid_t> &holder = holders[static_cast<std::size_t>(byte)];
    for (;;) {
        pid_t none = 0;
        if (holder.compare_exchange_strong(none, self) || none == self) {
            return 0;
        }
        if (now_ns() >= deadline) {
            return -EAGAIN;
        }
        pause_for_lock();
    }
}

bool release_in_process(int byte) {
    if (byte < 0 || byte >= lock_bytes) {
        return false;
    }
    pid_t self = gettid();
    return holders[static_cast<std::size_t>(byte)].compare_exchange_strong(self, 0);
}

int wait_lock(int byte, std::uint64_t deadline) {
    for (;;) {
        const int rc = set_lock(byte, F_WRLCK);
        if (rc != -EAGAIN || now_ns() >= deadline) {
            return rc;
        }
        pause_for_lock();
    }
}

void unlock(int byte) { set_lock(byte, F_UNLCK); }

int cut_file(std::size_t size) {
    const int fd = lm48560_chip_lock_file();
    if (fd < 0) {
        return fd;
    }
    return ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : -errno;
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

std::uint64_t ticket() { return now_ns(); }

void nap(std::uint64_t deadline) {
    const std::uint64_t now = now_ns();
    if (now >= deadline) {
        return;
    }
    const std::uint64_t left = deadline - now < nap_ns ? deadline - now : nap_ns;
    const timespec pause{0, static_cast<long>(left)};
    nanosleep(&pause, nullptr);  // a handler that ends it: the wait looks again
}

namespace {

// Whether the running executable is the guardian: guard_with_own_program().
bool own_guard = false;

// The running executable's path, into `path`: its file as /proc/self/exe
// names it (as an emulator or valgrind give it, not their own), or nullptr
// (errno set).
const char *own_path(std::array<char, 4096> &path) {
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) {
        return nullptr;
    }
    path[static_cast<std::size_t>(n)] = '\0';
    return path.data();
}

// The guardian's program: LM48560_GUARD in the environment (not for a
// program run with more rights than its user's); else this executable after
// guard_with_own_program() (`own` then true); else where it is installed,
// else beside the running program (a build tree): the first one that can
// run, or nullptr (errno set) when none can.
const char *guard_path(std::array<char, 4096> &beside, bool &own) {
    own = false;
    const char *given = secure_getenv("LM48560_GUARD");
    if (given != nullptr && *given != '\0') {
        return access(given, X_OK) == 0 ? given : nullptr;
    }
    if (own_guard) {
        own = true;
        return own_path(beside);
    }
    if (access(LM48560_GUARD_PATH, X_OK) == 0) {
        return LM48560_GUARD_PATH;
    }
    const int installed = errno;  // what a device without it hears
    std::size_t end = own_path(beside) != nullptr ? std::strlen(beside.data()) : 0;
    while (end > 0 && beside[end - 1] != '/') {
        --end;
    }
    if (end > 0 && end + sizeof guard_name <= beside.size()) {
        std::memcpy(beside.data() + end, guard_name, sizeof guard_name);
        if (access(beside.data(), X_OK) == 0) {
            return beside.data();
        }
    }
    errno = installed;
    return nullptr;
}

// `value` in decimal, into `text`.
void decimal(std::uint64_t value, std::array<char, 24> &text) {
    std::array<char, 24> digits{};
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + (value % 10));
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < n; ++i) {
        text[i] = digits[n - 1 - i];
    }
    text[n] = '\0';
}

// What tells this executable, started as its own guardian, that it is one:
// the caller's process id in the environment as in its last argument, which
// an emulator or valgrind pass on when they give argv[0] a name of their own.
constexpr char guard_of_name[] = "LM48560_GUARD_OF";
constexpr std::string_view guard_of = "LM48560_GUARD_OF=";

// The environment for this executable as the guardian of `caller` (its
// decimal id): the caller's, and guard_of the caller. No heap: the caller's
// entries up to a limit that no device's environment comes near.
char **guard_environment(const char *caller) {
    static std::array<char, guard_of.size() + 24> marker{};
    static std::array<char *, 1024> entries{};
    std::memcpy(marker.data(), guard_of.data(), guard_of.size());
    // A process id in decimal: at most 20 digits.
    std::memcpy(marker.data() + guard_of.size(), caller, std::strlen(caller) + 1);
    std::size_t n = 0;
    for (char **entry = environ; *entry != nullptr && n + 2 < entries.size(); ++entry) {
        if (std::string_view(*entry).substr(0, guard_of.size()) != guard_of) {
            entries[n++] = *entry;
        }
    }
    entries[n++] = marker.data();
    entries[n] = nullptr;
    return entries.data();
}

}  // namespace

void guard_with_own_program() { own_guard = true; }

bool started_as_guard(int argc, char **argv) {
    const char *of = getenv(guard_of_name);
    return of != nullptr && argc == 5 && std::strcmp(of, argv[4]) == 0;
}

int start_guard(std::uint64_t ticket, int slot, std::uint64_t deadline) {
    std::array<char, 4096> beside{};
    // Said before the spawn: where the spawn is emulated (qemu-user), a
    // program that cannot run shows only as a child that ends at once.
    bool own = false;
    const char *path = guard_path(beside, own);
    if (path == nullptr) {
        return -errno;
    }
    std::array<std::array<char, 24>, 4> args{};
    decimal(ticket, args[0]);
    decimal(static_cast<std::uint64_t>(slot), args[1]);
    decimal(deadline, args[2]);
    decimal(static_cast<std::uint64_t>(getpid()), args[3]);
    // This executable is told by its name what to run.
    const char *name = own ? guard_name : path;
    std::array<char *, 6> argv{const_cast<char *>(name), args[0].data(), args[1].data(),
                               args[2].data(),           args[3].data(), nullptr};
    // Its own session (a terminal's Ctrl-C or a hang-up of the caller's group
    // does not reach it), every signal at its default action and none
    // blocked, whatever the program set.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        return -ENOMEM;
    }
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_SETSID
    flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
#endif
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = 0;
    char **const environment = own ? guard_environment(args[3].data()) : environ;
    const int rc = posix_spawn(&pid, path, nullptr, &attr, argv.data(), environment);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? static_cast<int>(pid) : -rc;
}

void stop_guard(int pid) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGKILL);
    // A program that collects its children itself (or ignores SIGCHLD) may
    // have collected it first: nothing is left to wait for then.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

int forbid_cancel() {
    int old = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    return old;
}

void allow_cancel(int old) { pthread_setcancelstate(old, nullptr); }

}  // namespace siren::steps
