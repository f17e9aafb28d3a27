// SPDX-License-Identifier: MIT
// The commit: which copy it writes, and when; the mark of a copy being
// written; the single-file layout's copy removed once a copy file is there.
// How a copy is written is copies.cpp's, its flushes flush.cpp's.
#include "store/load.h"

#include "shared/errors.h"
#include "shared/files.h"
#include "store/flush.h"
#include "store/lock.h"
#include "store/room.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>

namespace nvram {
namespace {

// In the ram folder: the mark of a copy that a commit is writing, there from
// before its first write until its flushes have all succeeded. It lives as
// long as the page cache does, and tells the next commit that what the cache
// holds of that copy may never have reached the disk (Linux reports a failed
// write-back to one flush only).
constexpr std::array<const char *, 2> unflushed_names{".unflushed.0", ".unflushed.1"};

using platform::join;
using platform::open_dir;

// The mark of copy `index` being written (unflushed_names): 1 set, 0 not.
int unflushed(const char *ram, std::size_t index) {
    platform::PathBuffer path{};
    int rc = join(path, ram, unflushed_names[index]);
    struct stat st {};
    if (rc == 0) {
        rc = lstat(path.data(), &st) == 0 ? 1 : (errno == ENOENT ? 0 : -errno);
    }
    return rc < 0 ? fail(-rc, ram, unflushed_names[index], "look up") : rc;
}

int mark_unflushed(const char *ram, std::size_t index) {
    const int fd = open_file(AT_FDCWD, ram, unflushed_names[index], O_WRONLY | O_CREAT,
                             "create the mark of a commit");
    if (fd < 0) {
        return fd;
    }
    close(fd);
    return 0;
}

int clear_unflushed(const char *ram, std::size_t index) {
    platform::PathBuffer path{};
    const int rc = join(path, ram, unflushed_names[index]);
    if (rc == 0 && unlink(path.data()) != 0 && errno != ENOENT) {
        return fail(errno, ram, unflushed_names[index], "remove the mark of a commit");
    }
    return rc;
}

// The single-file layout's copy goes once a copy file is on disk: it is
// older than any copy, and must never be read again (a revert that sets the
// copies aside would bring it back). A failed removal fails the commit,
// which is done but says so; every later commit tries again.
int remove_single_file(const char *flash, const Copies &copies) {
    if (!copies.single_file) {
        return 0;
    }
    platform::PathBuffer path{};
    const int rc = join(path, flash, file_name);
    if (rc == 0 && unlink(path.data()) != 0 && errno != ENOENT) {
        const int err = errno;
        return platform::note_failure(-err,
                                      "%s: the commit is done, but this older copy of the "
                                      "single-file layout cannot be removed: %s (every commit "
                                      "tries again)",
                                      path.data(), std::strerror(err));
    }
    return rc;
}

// What a commit writes: the working copy, or (after a restart) the committed
// copy itself, which a commit still moves from the single-file layout and
// whose damaged twin it still rewrites.
int commit_source(const platform::StateDirs &dirs, Copies &copies, std::span<const char> &payload) {
    const int rc = load_file(dirs.ram, payload, "starts again from the committed copy");
    if (rc == 0) {
        return read_copies(dirs.flash, copies);
    }
    return rc == -ENOENT ? load_committed(dirs, copies, payload) : rc;
}

// The copy whose writing did not end with a successful flush (its mark is
// in the ram folder), or -1: it is written again, whatever the page cache
// shows of it.
int find_unflushed(const char *ram, int &pending) {
    pending = -1;
    for (std::size_t i = 0; i < unflushed_names.size(); ++i) {
        const int rc = unflushed(ram, i);
        if (rc != 0) {
            pending = rc == 1 ? static_cast<int>(i) : -1;
            return rc == 1 ? 0 : rc;
        }
    }
    return 0;
}

// A commit with nothing new to write: the current copy is the working copy.
// Returns 1 when the commit is done that way, after flushing the current copy
// again (an earlier commit's may have been cut off before its flush) and
// removing the single-file layout's copy; 0 when the other copy is damaged
// and must be rewritten; or a negative errno.
int commit_unchanged(const char *flash, const Copies &copies, std::size_t target) {
    if (copies.status[target] == damaged) {
        return 0;
    }
    const char *current = copy_names[static_cast<std::size_t>(copies.current)];
    const int flushed = flush_again(flash, current);
    if (flushed != 0) {
        return flushed;
    }
    const int removed = remove_single_file(flash, copies);
    return removed != 0 ? removed : 1;
}

// Later than every sound copy's generation.
std::uint32_t next_generation(const Copies &copies) {
    std::uint32_t newest = 0;
    bool found = false;
    for (std::size_t i = 0; i < copies.status.size(); ++i) {
        if (copies.status[i] == 0 && (!found || later(copies.generation[i], newest))) {
            newest = copies.generation[i];
            found = true;
        }
    }
    return found ? newest + 1 : 1;
}

// Writes `payload` as copy `target`, its mark in the ram folder from before
// the write until its flushes succeeded, then removes the single-file
// layout's copy: the copy file is on flash now, folder entry and all.
int write_commit(const platform::StateDirs &dirs, Copies &copies, std::span<const char> payload,
                 std::size_t target, bool pending) {
    // A commit builds the copy it writes in the buffer of that very copy:
    // its old contents are no longer needed once the other copy is found to
    // be the current one. The payload is in read_buf, or in that buffer at
    // the very place it goes (a rewrite of the current copy), or in the
    // other's.
    const std::span<char> buf = copy_buffer(target);
    std::memmove(buf.data() + copy_header_size, payload.data(), payload.size());
    std::size_t size = seal_copy(buf, payload.size(), next_generation(copies));
    const int status = copies.status[target];
    if (status != 0) {  // a new or a damaged copy file is written whole
        std::memset(buf.data() + size, 0, max_copy_size - size);
        size = max_copy_size;
    }
    int rc = mark_unflushed(dirs.ram, target);
    const int dfd = rc == 0 ? open_dir(dirs.flash) : rc;
    if (dfd < 0) {
        return dfd;
    }
    const std::span<const char> copy(buf.data(), size);
    rc = status == -ENOENT
             ? make_copy(dfd, dirs.flash, target, copy)
             : rewrite_copy(dfd, dirs.flash, target, copy, status == damaged, pending);
    close(dfd);
    if (rc == 0) {
        rc = clear_unflushed(dirs.ram, target);
    }
    if (rc == 0) {
        copies.status[target] = 0;
        rc = remove_single_file(dirs.flash, copies);
    }
    return rc;
}

// Whether nothing was ever set or committed: then a commit has nothing to do.
bool never_used(const Copies &copies, std::span<const char> payload, int pending) {
    return pending < 0 && copies.current < 0 && !copies.single_file &&
           copies.status[0] == -ENOENT && copies.status[1] == -ENOENT && payload.empty();
}

// Whether the current copy holds `payload` already.
bool committed_already(const Copies &copies, std::span<const char> payload) {
    if (copies.current < 0) {
        return false;
    }
    const std::span<const char> now = copies.payload[static_cast<std::size_t>(copies.current)];
    return now.size() == payload.size() && std::memcmp(now.data(), payload.data(), now.size()) == 0;
}

int commit_locked(const platform::StateDirs &dirs) {
    std::span<const char> payload;
    Copies copies;
    int pending = -1;
    int rc = commit_source(dirs, copies, payload);
    if (rc == 0) {
        rc = find_unflushed(dirs.ram, pending);
    }
    if (rc != 0 || never_used(copies, payload, pending)) {
        return rc;
    }
    // The copy that is still marked, else the one that is not current.
    const std::size_t target =
        pending >= 0 ? static_cast<std::size_t>(pending) : (copies.current == 0 ? 1 : 0);
    if (pending < 0 && committed_already(copies, payload)) {
        rc = commit_unchanged(dirs.flash, copies, target);
        if (rc != 0) {
            return rc < 0 ? rc : 0;
        }
    }
    rc = check_room(dirs.flash, copies);
    return rc != 0 ? rc : write_commit(dirs, copies, payload, target, pending >= 0);
}

}  // namespace

int commit() {
    platform::clear_failure();
    return worded(locked(commit_locked));
}

}  // namespace nvram
