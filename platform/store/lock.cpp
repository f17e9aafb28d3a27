// SPDX-License-Identifier: MIT
#include "store/lock.h"

#include "shared/errors.h"
#include "shared/files.h"

#include <fcntl.h>
#include <time.h>
#include <cerrno>

namespace nvram {
namespace {

constexpr const char *lock_name = ".lock";

thread_local bool holding = false;
thread_local bool waiting = true;
pthread_mutex_t buffers = PTHREAD_MUTEX_INITIALIZER;

// How long the store's lock is waited for before a call gives up, in
// milliseconds. These are the store's own limits. The chip layer's
// LM48560_LOCK_WAIT_MS, for a register's lock, is two seconds as well, but
// it is another lock: a switch-on of the siren may wait for a register's
// lock and then for the store's, in turn.
//
// A reader waits for the shared lock no longer than two seconds: it only
// wants to see a change whole, and a stuck writer must not stop it.
constexpr int shared_lock_wait_ms = 2000;
// A change waits for the exclusive lock ten seconds: long enough for another
// process's commit on a slow flash, which writes one 64 KiB copy and flushes
// it (seconds, on a worn SD card or eMMC). A holder past that is stopped or
// stuck, and the siren and the operator must not wait for it. (The chip
// layer's watch over ending signals counts on this limit: handover_ns in
// lm48560_api/siren_steps.cpp.)
constexpr int exclusive_lock_wait_ms = 10000;
// The pause between two tries.
constexpr long lock_poll_ns = 10L * 1000 * 1000;

// Milliseconds on the monotonic clock.
long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int lock_store(const char *ram_dir, int how) {
    const int fd = platform::open_regular(AT_FDCWD, ram_dir, lock_name, O_RDWR | O_CREAT,
                                          "open the store's lock", "the store");
    if (fd < 0) {
        return fd;
    }
#ifdef LM48560_STORE_WITHOUT_LOCK
    // Only in a test build that shows what the lock prevents.
    return fd;
#endif
    const int limit_ms = !waiting         ? 0
                         : how == LOCK_SH ? shared_lock_wait_ms
                                          : exclusive_lock_wait_ms;
    const long long start_ms = monotonic_ms();
    while (flock(fd, how | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        if (err != EWOULDBLOCK) {
            close(fd);
            return platform::note_file_failure(err, ram_dir, lock_name, "lock");
        }
        if (limit_ms == 0) {
            close(fd);
            return -EWOULDBLOCK;  // the caller's to word: it asked not to wait
        }
        if (monotonic_ms() - start_ms >= limit_ms) {
            close(fd);
            return platform::note_failure(-EWOULDBLOCK,
                                          "%s/%s: cannot lock the store: another process has "
                                          "held its lock for %d s (stopped or stuck?)",
                                          ram_dir, lock_name, limit_ms / 1000);
        }
        const timespec pause{0, lock_poll_ns};
        nanosleep(&pause, nullptr);
    }
    return fd;
}

void set_lock_wait(bool wait) { waiting = wait; }

bool changing() { return holding; }

void set_changing(bool on) { holding = on; }

void hold_buffers() { pthread_mutex_lock(&buffers); }

void release_buffers() { pthread_mutex_unlock(&buffers); }

}  // namespace nvram
