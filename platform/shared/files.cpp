// SPDX-License-Identifier: MIT
#include "shared/files.h"

#include "shared/errors.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

int join(PathBuffer &path, const char *dir, const char *name) {
    // An empty name selects the "%s" format, which ignores the extra argument, so no slash trails
    // the folder.
    const bool alone = *name == '\0';
    const int n = std::snprintf(path.data(), path.size(), alone ? "%s" : "%s/%s", dir, name);
    // snprintf returns the length it needed, without the NUL: with a 4096-byte buffer, 4095 fits
    // and 4096 means the text was cut.
    if (n < 0 || static_cast<std::size_t>(n) >= path.size()) {
        return note_failure(-ENAMETOOLONG, "%.64s...%s%s: the path is longer than %zu bytes", dir,
                            alone ? "" : "/", name, path.size() - 1);
    }
    return 0;
}

int note_file_failure(int err, const char *dir, const char *name, const char *step) {
    return note_failure(-err, "%s/%s: cannot %s: %s", dir, name, step, std::strerror(err));
}

int open_dir(const char *dir) {
    const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        const int err = errno;
        return note_failure(-err, "%s: cannot open the folder: %s", dir, std::strerror(err));
    }
    return dfd;
}

int open_regular(int dfd, const char *dir, const char *name, int flags, const char *step,
                 const char *who) {
    PathBuffer path{};
    const char *opened = name;
    // AT_FDCWD would resolve a bare name against the current directory, hence the joined path.
    if (dfd == AT_FDCWD) {
        const int rc = join(path, dir, name);
        if (rc != 0) {
            return rc;
        }
        opened = path.data();
    }
    // O_NONBLOCK lets the open of a FIFO return, so that the type check below can refuse it.
    const int fd = openat(dfd, opened, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        // With O_CREAT, ENOENT has another cause, such as a missing folder, and is noted below.
        if (err == ENOENT && (flags & O_CREAT) == 0) {
            return -ENOENT;
        }
        if (err == ELOOP) {
            return note_failure(-ELOOP, "%s/%s is a symbolic link: %s does not follow links", dir,
                                name, who);
        }
        return note_file_failure(err, dir, name, step);
    }
    struct stat st {};
    // Checks the opened descriptor, not the path, so swapping the name meanwhile cannot change the
    // answer.
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        return note_file_failure(err, dir, name, step);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return note_failure(-EINVAL, "%s/%s is not a regular file: %s refuses it", dir, name, who);
    }
    return fd;
}

int keep_descriptor(std::atomic<int> &kept, int (*open_it)()) {
    int fd = kept.load(std::memory_order_acquire);
    if (fd >= 0) {
        return fd;
    }
    // A plain mutex, locked and unlocked by hand: no exception, no heap.
    static pthread_mutex_t opening = PTHREAD_MUTEX_INITIALIZER;
    // One lock serves every `kept`, so `open_it` must not call keep_descriptor itself: it would
    // deadlock.
    pthread_mutex_lock(&opening);
    // Another thread may have stored a descriptor while this one waited.
    fd = kept.load(std::memory_order_acquire);
    if (fd < 0) {
        fd = open_it();
    }
    if (fd >= 0 && fd <= STDERR_FILENO) {
        // Takes the lowest free number from 3 up; errno is saved before close can change it.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int err = errno;
        close(fd);
        fd = moved >= 0 ? moved
                        : note_failure(-err, "cannot move a descriptor above the standard ones: %s",
                                       std::strerror(err));
    }
    if (fd >= 0) {
        // Stored only after the move, so the unlocked load above never sees a number from 0 to 2.
        kept.store(fd, std::memory_order_release);
    }
    pthread_mutex_unlock(&opening);
    return fd;
}

}  // namespace platform
