// SPDX-License-Identifier: MIT
#include "store/flush.h"

#include "shared/errors.h"
#include "shared/files.h"
#include "store/store_format.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

// Test builds that show what the commit's flushes are for: a power cut must
// lose commits in them (tests/powercut). LM48560_STORE_NO_FLUSH flushes
// nothing; LM48560_STORE_NO_CURRENT_FLUSH flushes a commit's payload but not
// the header that makes the copy current, nor a new copy's folder entry.
#if defined(LM48560_STORE_NO_FLUSH) || defined(LM48560_STORE_NO_CURRENT_FLUSH)
#define LM48560_STORE_CONTROL_BUILD 1
#endif

namespace nvram {
namespace {

// A copy file's flush: fdatasync, then fsync. A commit's write changes no
// metadata that its data needs (no file's size changes), so fdatasync would
// do; but ext4 without a journal (ext2 too, through the ext4 driver) returns
// from such an fdatasync on Linux 6.1 without flushing the disk's write
// cache: the data is written, yet a power cut can still lose it (the
// log-writes test showed it, tests/powercut/log_writes). fsync then writes
// the copy's times and always flushes the cache. The fdatasync comes first
// so that a write of the data that fails is reported by it: an fsync on
// ext4 with a journal would commit the journal over that failed write and
// abort the journal, leaving the file system read-only until remounted.
int flush_file(int fd) {
#ifdef LM48560_STORE_NO_FLUSH
    (void)fd;
    return 0;
#else
    return fdatasync(fd) != 0 || fsync(fd) != 0 ? -errno : 0;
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
        rc = flush_file(fd);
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
    rc = flush_file(fd);
    return rc != 0 ? platform::note_file_failure(-rc, dir, name, "flush") : 0;
#endif
}

// After a rename: fsync, then syncfs. ext4 without a journal (ext2 through the
// ext4 driver) on Linux 6.1 writes the folder's block on fsync but may return
// without flushing the disk's write cache, so that a power cut loses the
// rename (the log-writes test showed it); syncfs always flushes it. Only the
// first two commits of a device and a revert that sets files aside rename.
// (syncfs also reports a write-back error of the file system that no syncfs
// reported yet, such as a failed flush of an earlier commit's: the commit
// after that one, which writes its copy again, flushes the folder with fsync
// alone.)
int flush_folder(int dfd, const char *dir, bool renamed) {
#ifdef LM48560_STORE_CONTROL_BUILD
    (void)dfd;
    (void)dir;
    (void)renamed;
    return 0;
#else
    if (fsync(dfd) != 0 || (renamed && syncfs(dfd) != 0)) {
        const int err = errno;
        return platform::note_failure(-err, "%s: cannot flush the folder: %s", dir,
                                      std::strerror(err));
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
        rc = flush_file(fd);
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
