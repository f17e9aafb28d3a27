// SPDX-License-Identifier: MIT
// The chip's lock file, lm48560.lock in the RAM folder: a lock must not
// outlive a restart, and neither must what the chip layer records in it.
#include "platform.h"
#include "shared/errors.h"
#include "shared/state_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" int lm48560_chip_lock_file(void) {
    static int lock_fd = -1;
    if (lock_fd >= 0) {
        return lock_fd;
    }
    platform::StateDirs dirs{};
    const int rc = platform::state_dirs(dirs);
    if (rc != 0) {
        return rc;
    }
    platform::PathBuffer path{};
    const int n = std::snprintf(path.data(), path.size(), "%s/lm48560.lock", dirs.ram);
    if (n < 0 || static_cast<std::size_t>(n) >= path.size()) {
        return platform::note_failure(-ENAMETOOLONG, "%s/lm48560.lock: the path is too long",
                                      dirs.ram);
    }
    // Never through a symlink, and never a FIFO or device: O_NONBLOCK keeps a
    // FIFO planted there from stopping the siren.
    const int fd = open(path.data(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        return platform::note_failure(-err, "%s: cannot open the chip's lock file: %s", path.data(),
                                      std::strerror(err));
    }
    struct stat st {};
    const int err = fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (err != 0) {
        close(fd);
        return platform::note_failure(
            -err, "%s: %s", path.data(),
            err == EINVAL ? "the chip's lock file is not a regular file" : std::strerror(err));
    }
    lock_fd = fd;
    return lock_fd;
}
