// SPDX-License-Identifier: MIT
// The chip's lock file, lm48560.lock in the RAM folder: a lock must not
// outlive a restart, and neither must what the chip layer records in it.
#include "platform.h"
#include "shared/state_dirs.h"

#include <fcntl.h>

extern "C" int lm48560_chip_lock_file(void) {
    static int lock_fd = -1;
    if (lock_fd < 0) {
        // Never a FIFO or device: a FIFO planted there must not stop the siren.
        lock_fd = platform::open_state_file(platform::Folder::ram, "lm48560.lock", O_RDWR | O_CREAT,
                                            "open the chip's lock file", "the chip layer");
    }
    return lock_fd;
}
