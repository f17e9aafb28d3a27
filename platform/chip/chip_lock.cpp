// SPDX-License-Identifier: MIT
// The chip's lock file, lm48560.lock in the RAM folder: a lock must not
// outlive a restart, and neither must what the chip layer records in it.
#include "platform.h"
#include "shared/files.h"
#include "shared/state_dirs.h"

#include <fcntl.h>
#include <atomic>

namespace {

std::atomic<int> lock_fd{-1};

// Never a FIFO or device: a FIFO planted there must not stop the siren.
int open_lock_file() {
    return platform::open_state_file(platform::Folder::ram, "lm48560.lock", O_RDWR | O_CREAT,
                                     "open the chip's lock file", "the chip layer");
}

}  // namespace

extern "C" int lm48560_chip_lock_file(void) {
    return platform::keep_descriptor(lock_fd, open_lock_file);
}
