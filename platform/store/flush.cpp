// SPDX-License-Identifier: MIT
#include "store/flush.h"

#include "shared/errors.h"
#include "shared/files.h"
#include "store/store_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

// Test builds that show what the commit's flushes are for: a power cut must
// lose commits in them (tests/powercut). LM48560_STORE_NO_FLUSH flushes
// nothing; LM48560_STORE_NO_CURRENT_FLUSH flushes a commit's payload but not
// the header that makes the copy current, nor a new copy's folder entry.
#if defined(LM48560_STORE_NO_FLUSH) || defined(LM48560_STORE_NO_CURRENT_FLUSH)
#define LM48560_STORE_CONTROL_BUILD 1
#endif

namespace nvram {
namespace {

// Marks the open file or folder `fd` changed (its times set to now), so that
// the fsync after it has an inode to write. ext4 without a journal (ext2
// too, through the ext4 driver) flushes the disk's write cache on fsync only
// when the inode itself is marked dirty: after a write within the same tick
// of its time stamps (a second, with 128-byte inodes), or after a rename,
// whose folder entry the driver writes without marking the folder's inode,
// fsync writes the blocks and returns with them still in the disk's cache,
// where a power cut loses them (the log-writes replay of the disk's cache
// showed it, tests/powercut/log_writes). Setting the times marks the inode
// through the VFS, and the fsync then always flushes the cache. Only the
// file's own descriptor is used: its errors are the store's, never another
// file's on the same file system. (A build without flushes needs none.)
#ifndef LM48560_STORE_NO_FLUSH
int touch(int fd) {
    static constexpr std::array<timespec, 2> now{timespec{0, UTIME_NOW}, timespec{0, UTIME_NOW}};
    return futimens(fd, now.data()) != 0 ? -errno : 0;
}
#endif

// A copy file's flush: fdatasync, then fsync, with the file's times set
// between them (touch) when this process has just `written` it. The
// fdatasync comes first so that a write of the data that fails is reported
// by it: an fsync on ext4 with a journal would commit the journal over that
// failed write and abort the journal, leaving the file system read-only
// until remounted. A flush of what an earlier commit wrote leaves the times
// alone: a commit with nothing new writes nothing, not even an inode.
int flush_file(int fd, bool written) {
#ifdef LM48560_STORE_NO_FLUSH
    (void)fd;
    (void)written;
    return 0;
#else
    if (fdatasync(fd) != 0) {
        return -errno;
    }
    const int rc = written ? touch(fd) : 0;
    return rc != 0 ? rc : (fsync(fd) != 0 ? -errno : 0);
#endif
}

}  // namespace

int write_all(int fd, const char *data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        data += n;
        offset += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int write_flushed(int fd, const char *dir, const char *name, std::span<const char> copy, bool cut) {
#ifdef LM48560_STORE_NO_CURRENT_FLUSH
    // The payload, flushed, then the header that makes it current, not.
    (void)dir;
    (void)name;
    (void)cut;
    int rc = write_all(fd, copy.data() + copy_header_size, copy.size() - copy_header_size,
                       static_cast<off_t>(copy_header_size));
    if (rc == 0) {
        rc = flush_file(fd, true);
    }
    return rc == 0 ? write_all(fd, copy.data(), copy_header_size, 0) : rc;
#else
    int rc = write_all(fd, copy.data(), copy.size(), 0);
    if (rc == 0 && cut && ftruncate(fd, static_cast<off_t>(copy.size())) != 0) {
        rc = -errno;
    }
    if (rc != 0) {
        return platform::note_file_failure(-rc, dir, name, "write");
    }
    rc = flush_file(fd, true);
    return rc != 0 ? platform::note_file_failure(-rc, dir, name, "flush") : 0;
#endif
}

// The folder's flush: fsync on its descriptor, after a rename with its times
// set first (touch), so that the rename reaches the disk itself and not only
// its cache. Only the first two commits of a device and a revert that sets
// files aside rename.
int flush_folder(int dfd, const char *dir, bool renamed) {
#ifdef LM48560_STORE_CONTROL_BUILD
    (void)dfd;
    (void)dir;
    (void)renamed;
    return 0;
#else
    int rc = renamed ? touch(dfd) : 0;
    if (rc == 0 && fsync(dfd) != 0) {
        rc = -errno;
    }
    if (rc != 0) {
        return platform::note_failure(rc, "%s: cannot flush the folder: %s", dir,
                                      std::strerror(-rc));
    }
    return 0;
#endif
}

// With nothing to write back, both flushes cost next to nothing.
int flush_again(const char *dir, const char *name) {
#ifdef LM48560_STORE_CONTROL_BUILD
    (void)dir;
    (void)name;
    return 0;
#else
    const int dfd = platform::open_dir(dir);
    if (dfd < 0) {
        return dfd;
    }
    const int fd = platform::open_regular(dfd, dir, name, O_RDONLY, "open", "the store");
    int rc = fd;
    if (fd >= 0) {
        rc = flush_file(fd, false);
        rc = rc != 0 ? platform::note_file_failure(-rc, dir, name, "flush") : 0;
        close(fd);
    }
    if (rc == 0) {
        rc = flush_folder(dfd, dir, false);
    }
    close(dfd);
    return rc;
#endif
}

}  // namespace nvram
