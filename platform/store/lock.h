// SPDX-License-Identifier: MIT
// The store's lock, ram/.lock: exclusive over every change, shared for a
// reader that must not see a change half done.
#ifndef LM48560_PLATFORM_STORE_LOCK_H
#define LM48560_PLATFORM_STORE_LOCK_H

#include "shared/state_dirs.h"

#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

namespace nvram {

// Takes the lock (`how`: LOCK_EX or LOCK_SH) and returns its descriptor, held
// until it is closed, or a negative errno, noted. Either is polled, not
// waited for, so that a holder that is stopped or stuck keeps nobody past
// its limit: then -EWOULDBLOCK, noted with the lock's path.
int lock_store(const char *ram_dir, int how);

// Whether lock_store() waits for a lock that another process holds (the
// start) or gives up at once with -EWOULDBLOCK, for the calling thread.
void set_lock_wait(bool wait);

// Whether this thread holds the store's exclusive lock (its change is under
// way): a read within its change needs no shared lock.
bool changing();

// The store's buffers (the files as read, the copies, the working copy being
// built) serve one call at a time in a process, whatever its threads: a call
// holds this while it uses them, and a reader until it has copied out what it
// returns. A change takes it only once it has the store's lock, so that no
// thread waits on another's wait for that lock.
void hold_buffers();
void release_buffers();

// Runs `change(dirs)` with the store's folders, under its exclusive lock.
template <typename Change>
int locked(Change change);

// For locked(): marks the change under way or over.
void set_changing(bool on);

template <typename Change>
int locked(Change change) {
    platform::StateDirs dirs{};
    const int rc = platform::state_dirs(dirs);
    if (rc != 0) {
        return rc;
    }
    const int lock = lock_store(dirs.ram, LOCK_EX);
    if (lock < 0) {
        return lock;
    }
    hold_buffers();
    set_changing(true);
    const int result = change(dirs);
    set_changing(false);
    release_buffers();
    close(lock);
    return result;
}

}  // namespace nvram

#endif
