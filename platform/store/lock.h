// SPDX-License-Identifier: MIT
// The store's lock, ram/.lock: exclusive over every change, shared for a
// reader that must not see a change half done.
#ifndef LM48560_PLATFORM_STORE_LOCK_H
#define LM48560_PLATFORM_STORE_LOCK_H

#include "shared/state_dirs.h"

#include <sys/file.h>
#include <unistd.h>

namespace nvram {

// Takes the lock (`how`: LOCK_EX or LOCK_SH) and returns its descriptor, held
// until it is closed, or a negative errno, noted. Either is polled, not
// waited for, so that a holder that is stopped or stuck keeps nobody past
// its limit: then -EWOULDBLOCK, noted with the lock's path.
int lock_store(const char *ram_dir, int how);

// Whether this process holds the store's exclusive lock (a change is under
// way): a read within a change needs no shared lock.
bool changing();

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
    set_changing(true);
    const int result = change(dirs);
    set_changing(false);
    close(lock);
    return result;
}

}  // namespace nvram

#endif
