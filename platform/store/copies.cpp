// SPDX-License-Identifier: MIT
#include "store/copies.h"

#include "shared/errors.h"
#include "shared/files.h"
#include "store/flush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

namespace nvram {
namespace {

using platform::open_dir;

// copy_bufs[i] is copy i's buffer (copy_buffer). This file owns them.
std::array<std::array<char, max_copy_size>, 2> copy_bufs{};

// Reads `size` bytes at `offset`: 0, `damaged` when the file ends first, or
// a negative errno.
int read_at(int fd, char *buf, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = pread(fd, buf, size, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (n == 0) {
            return damaged;
        }
        buf += n;
        offset += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Copy i's size and header: its status, length and generation.
int read_header(int fd, const char *flash, std::size_t i, Copies &copies) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return fail(errno, flash, copy_names[i], "read");
    }
    int rc = static_cast<std::size_t>(st.st_size) == max_copy_size ? 0 : damaged;
    if (rc == 0) {
        rc = read_at(fd, copy_bufs[i].data(), copy_header_size, 0);
    }
    if (rc == 0) {
        rc = decode_copy_header(std::span<const char>(copy_bufs[i].data(), copy_header_size),
                                copies.length[i], copies.generation[i]);
    }
    if (rc != 0 && rc != damaged) {
        return fail(-rc, flash, copy_names[i], "read");
    }
    copies.status[i] = rc;
    return 0;
}

// Copy i's payload, after its header: checks the copy whole.
int read_payload(int fd, const char *flash, std::size_t i, Copies &copies) {
    const std::span<char> buf(copy_bufs[i]);
    int rc = read_at(fd, buf.data() + copy_header_size, copies.length[i],
                     static_cast<off_t>(copy_header_size));
    if (rc == 0) {
        rc = decode_copy_start(
            std::span<const char>(buf.data(), copy_header_size + copies.length[i]), max_copy_size,
            copies.payload[i], copies.generation[i]);
    }
    if (rc != 0 && rc != damaged) {
        return fail(-rc, flash, copy_names[i], "read");
    }
    copies.status[i] = rc;
    return 0;
}

// Opens both copy files and reads their headers (`fds` gets the open ones),
// and looks for the single-file layout's copy beside them.
int read_headers(int dfd, const char *flash, Copies &copies, std::array<int, 2> &fds) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
        const int fd = open_file(dfd, flash, copy_names[i], O_RDONLY, "open");
        if (fd == -ENOENT) {
            continue;
        }
        if (fd < 0) {
            return fd;
        }
        fds[i] = fd;
        const int rc = read_header(fd, flash, i, copies);
        if (rc != 0) {
            return rc;
        }
    }
    struct stat st {};
    if (fstatat(dfd, file_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        copies.single_file = true;
    } else if (errno != ENOENT) {
        return fail(errno, flash, file_name, "look up");
    }
    return 0;
}

// Reads the payload of every copy whose header is sound, so that a damaged
// copy shows whichever generation its header claims (a flipped bit can make
// the newest copy look older), then takes the later sound one as current.
int read_payloads(const std::array<int, 2> &fds, const char *flash, Copies &copies) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (copies.status[i] == 0) {
            const int rc = read_payload(fds[i], flash, i, copies);
            if (rc != 0) {
                return rc;
            }
        }
    }
    if (copies.status[0] == 0 &&
        (copies.status[1] != 0 || !later(copies.generation[1], copies.generation[0]))) {
        copies.current = 0;
    } else if (copies.status[1] == 0) {
        copies.current = 1;
    }
    return 0;
}

}  // namespace

// Notes a failed step on dir/name with the kernel's cause, and returns -err.
int fail(int err, const char *dir, const char *name, const char *step) {
    return platform::note_file_failure(err, dir, name, step);
}

// Opens a file of the store: see platform::open_regular.
int open_file(int dfd, const char *dir, const char *name, int flags, const char *step) {
    return platform::open_regular(dfd, dir, name, flags, step, "the store");
}

// Closes a file that was written: a failed close is a failed write.
int close_written(int fd, const char *dir, const char *name, int rc) {
    if (close(fd) != 0 && rc == 0) {
        return fail(errno, dir, name, "write");
    }
    return rc;
}

int read_copies(const char *flash, Copies &copies) {
    copies = Copies{};
    const int dfd = open_dir(flash);
    if (dfd < 0) {
        return dfd;
    }
    std::array<int, 2> fds{-1, -1};
    int rc = read_headers(dfd, flash, copies, fds);
    if (rc == 0) {
        rc = read_payloads(fds, flash, copies);
    }
    for (const int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
    close(dfd);
    return rc;
}

std::span<char> copy_buffer(std::size_t i) { return copy_bufs[i]; }

// Makes copy file `index` that is not there yet: the copy, padded with zeros
// to its fixed size, is written and flushed under the temporary name (a
// leftover of a crash, or whatever else has that name, removed first), then
// renamed into place, and the folder flushed. A commit cut off before that
// leaves no new copy file, never an empty or partial one that could read as
// damaged with no sound copy beside it.
int make_copy(int dfd, const char *flash, std::size_t index, std::span<const char> copy) {
    if (unlinkat(dfd, temp_name, 0) != 0 && errno != ENOENT) {
        return fail(errno, flash, temp_name, "remove the leftover temporary file");
    }
    const int fd =
        open_file(dfd, flash, temp_name, O_WRONLY | O_CREAT | O_EXCL, "create the temporary file");
    if (fd < 0) {
        return fd;
    }
    int rc = close_written(fd, flash, temp_name, write_flushed(fd, flash, temp_name, copy, false));
    if (rc == 0 && renameat(dfd, temp_name, dfd, copy_names[index]) != 0) {
        rc = fail(errno, flash, copy_names[index], "create");
    }
    if (rc != 0) {
        unlinkat(dfd, temp_name, 0);
        return rc;
    }
    return flush_folder(dfd, flash, true);
}

// Rewrites copy file `index` in place: over its start, of its fixed size,
// with no size for the file system to write (some drop a grown size that a
// flush should have written); or, when it is damaged (`whole`, of any size:
// it holds nothing good), whole, padded and cut to its fixed size. No third
// file is needed. With `flush_entry`, the folder is flushed too: an earlier
// commit that made this copy may have failed to flush its entry.
int rewrite_copy(int dfd, const char *flash, std::size_t index, std::span<const char> copy,
                 bool whole, bool flush_entry) {
    const char *name = copy_names[index];
    const int fd = open_file(dfd, flash, name, O_WRONLY, "open");
    if (fd < 0) {
        return fd == -ENOENT ? fail(ENOENT, flash, name, "open") : fd;
    }
    const int rc = close_written(fd, flash, name, write_flushed(fd, flash, name, copy, whole));
    return rc == 0 && flush_entry ? flush_folder(dfd, flash, false) : rc;
}

}  // namespace nvram
