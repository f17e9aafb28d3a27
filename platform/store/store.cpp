// SPDX-License-Identifier: MIT
// The store's files: reading them whole, the working copy's replacement, the
// committed copies read and written in place, the commit and the revert. What
// a file holds is store_format.cpp's; the lock is lock.cpp's, the writes and
// flushes flush.cpp's.
#include "store/store.h"

#include "shared/errors.h"
#include "shared/files.h"
#include "shared/state_dirs.h"
#include "store/copies.h"
#include "store/flush.h"
#include "store/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nvram {
namespace {

// In the ram folder: the mark of a copy that a commit is writing, there from
// before its first write until its flushes have all succeeded. It lives as
// long as the page cache does, and tells the next commit that what the cache
// holds of that copy may never have reached the disk (Linux reports a failed
// write-back to one flush only).
constexpr std::array<const char *, 2> unflushed_names{".unflushed.0", ".unflushed.1"};

// The store's file buffers, so that it needs no heap; the committed copies'
// are copies.cpp's. This file owns them; nothing outside it writes to them.
//
// read_buf holds the working copy, or the single-file layout's committed
// copy, as read last, and is one byte longer than the longest file, so that
// a longer file shows. The payloads of load() and the values of get() point
// into it or into a copy's buffer, and stay valid until the store reads that
// file again: at the latest, the next call into the store.
//
// build_buf holds the working copy that set() is about to write.
std::array<char, max_file_size + 1> read_buf{};
std::array<char, max_file_size> build_buf{};

using platform::join;
using platform::open_dir;

// Reads dir/name whole into `buf`: -ENOENT when missing, `damaged` when it
// does not fit (one byte of `buf` stays free so that this shows).
int read_file(const char *dir, const char *name, std::span<char> buf, std::size_t &size) {
    const int dfd = open_dir(dir);
    if (dfd < 0) {
        return dfd;
    }
    const int fd = open_file(dfd, dir, name, O_RDONLY, "open");
    close(dfd);
    if (fd < 0) {
        return fd;
    }
    size = 0;
    int rc = 0;
    while (size < buf.size()) {
        const ssize_t n = read(fd, buf.data() + size, buf.size() - size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            rc = fail(errno, dir, name, "read");
            break;
        }
        if (n == 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    close(fd);
    if (rc == 0 && size == buf.size()) {
        rc = damaged;
    }
    return rc;
}

int note_damaged(const char *dir, const char *name, const char *way_back) {
    return platform::note_failure(
        damaged, "the NVRAM store file %s/%s is damaged ('nvram revert' %s)", dir, name, way_back);
}

// Reads and checks a working copy, or the single-file layout's committed copy.
int load_file(const char *dir, std::span<const char> &payload, const char *way_back) {
    std::size_t size = 0;
    int rc = read_file(dir, file_name, read_buf, size);
    if (rc == 0) {
        rc = decode(std::span<const char>(read_buf.data(), size), payload);
    }
    return rc == damaged ? note_damaged(dir, file_name, way_back) : rc;
}

// The store's warnings go to the program's handler, if it set one
// (platform.h): the store prints nothing.
zemoNvramConfig_warning_handler warning_handler = nullptr;

// A damaged copy beside a sound one: said once a process.
void warn_damaged(const char *flash, const char *bad, const char *used) {
    static bool warned = false;
    if (warned || warning_handler == nullptr) {
        return;
    }
    warned = true;
    static std::array<char, (3 * platform::path_size) + 256> text{};
    std::snprintf(text.data(), text.size(),
                  "the NVRAM store's committed copy %s/%s is damaged: read %s/%s instead (the "
                  "last commit may be lost; the next commit rewrites the damaged copy)",
                  flash, bad, flash, used);
    warning_handler(text.data());
}

// No copy file is sound, and at least one is there: names the damaged ones,
// and the single-file layout's copy beside them, which is older than any
// copy file and never read while one is there.
int note_no_sound_copy(const char *flash, const Copies &copies) {
    const bool damaged0 = copies.status[0] == damaged;
    const bool damaged1 = copies.status[1] == damaged;
    static std::array<char, platform::path_size + 128> older{};
    older[0] = '\0';
    if (copies.single_file) {
        std::snprintf(older.data(), older.size(), ", and the older %s/%s beside %s,", flash,
                      file_name, damaged0 && damaged1 ? "them" : "it");
    }
    if (damaged0 && damaged1) {
        return platform::note_failure(
            damaged,
            "the NVRAM store's committed copies %s/%s and %s/%s are damaged ('nvram revert' sets "
            "them aside%s and starts the store empty)",
            flash, copy_names[0], flash, copy_names[1], older.data());
    }
    return platform::note_failure(
        damaged,
        "the NVRAM store file %s/%s is damaged ('nvram revert' sets it aside%s and starts "
        "the store empty)",
        flash, copy_names[damaged0 ? 0 : 1], older.data());
}

// read_copies() for a reader, which takes no lock: a commit may have been
// writing a copy that it finds damaged just then. Once no change is under
// way, it reads again; without the shared lock, what was read stands.
int read_copies_settled(const platform::StateDirs &dirs, Copies &copies) {
    const int rc = read_copies(dirs.flash, copies);
    if (rc != 0 || changing() || (copies.status[0] != damaged && copies.status[1] != damaged)) {
        return rc;
    }
    const int lock = lock_store(dirs.ram, LOCK_SH);
    if (lock < 0) {
        platform::clear_failure();  // the lock's failure explains nothing
        return rc;
    }
    const int again = read_copies(dirs.flash, copies);
    close(lock);
    return again;
}

// The committed copy: the current one of the two, else (no copy file at all)
// the single-file layout's, else none (empty). `copies` tells what was found.
int load_committed(const platform::StateDirs &dirs, Copies &copies,
                   std::span<const char> &payload) {
    const char *flash = dirs.flash;
    int rc = read_copies_settled(dirs, copies);
    if (rc != 0) {
        return rc;
    }
    if (copies.current >= 0) {
        const auto current = static_cast<std::size_t>(copies.current);
        if (copies.status[1 - current] == damaged) {
            warn_damaged(flash, copy_names[1 - current], copy_names[current]);
        }
        payload = copies.payload[current];
        return 0;
    }
    if (copies.status[0] != -ENOENT || copies.status[1] != -ENOENT) {
        return note_no_sound_copy(flash, copies);
    }
    if (copies.single_file) {
        rc = load_file(flash, payload, "sets it aside and starts the store empty");
        if (rc != -ENOENT) {
            return rc;
        }
        copies.single_file = false;
    }
    payload = {};
    return 0;
}

int load_level(const platform::StateDirs &dirs, Level level, std::span<const char> &payload) {
    if (level == Level::working) {
        const int rc = load_file(dirs.ram, payload, "starts again from the committed copy");
        if (rc != -ENOENT) {
            return rc;
        }
    }
    Copies copies;
    return load_committed(dirs, copies, payload);
}

// Replaces the working copy with `data`: a temporary file beside it (a
// leftover of a crash, or whatever else has that name, removed first), then
// renamed into place. No flush: the folder is in RAM.
int replace_working(const char *dir, std::span<const char> data) {
    const int dfd = open_dir(dir);
    if (dfd < 0) {
        return dfd;
    }
    int rc = 0;
    if (unlinkat(dfd, temp_name, 0) != 0 && errno != ENOENT) {
        rc = fail(errno, dir, temp_name, "remove the leftover temporary file");
    }
    const int fd = rc != 0 ? rc
                           : open_file(dfd, dir, temp_name, O_WRONLY | O_CREAT | O_EXCL,
                                       "create the temporary file");
    if (rc == 0 && fd < 0) {
        rc = fd;
    }
    if (fd >= 0) {
        rc = write_all(fd, data.data(), data.size(), 0);
        if (rc != 0) {
            fail(-rc, dir, temp_name, "write");
        }
        rc = close_written(fd, dir, temp_name, rc);
        if (rc == 0 && renameat(dfd, temp_name, dfd, file_name) != 0) {
            rc = fail(errno, dir, file_name, "replace the working copy");
        }
        if (rc != 0) {
            unlinkat(dfd, temp_name, 0);
        }
    }
    close(dfd);
    return rc;
}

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

// The bytes that dir/name takes on its file system; 0 when it is not there.
unsigned long long bytes_taken(const char *dir, const char *name) {
    platform::PathBuffer path{};
    struct stat st {};
    if (join(path, dir, name) != 0 || lstat(path.data(), &st) != 0) {
        return 0;
    }
    return static_cast<unsigned long long>(st.st_blocks) * 512U;
}

// A commit that makes a copy file first checks that the flash folder's file
// system has room for both copy files (and for the first one while the
// single-file layout's copy is still there): else later commits would fail
// one by one. Each copy file takes its bytes rounded up to whole blocks, and
// one block more for a file system that maps them indirectly (ext2).
int check_room(const char *flash, const Copies &copies) {
    const std::size_t missing =
        (copies.status[0] == -ENOENT ? 1U : 0U) + (copies.status[1] == -ENOENT ? 1U : 0U);
    if (missing == 0) {
        return 0;
    }
    struct statvfs fs {};
    if (statvfs(flash, &fs) != 0) {
        return platform::note_failure(-errno, "%s: cannot find the room left: %s", flash,
                                      std::strerror(errno));
    }
    const unsigned long long block = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    if (block == 0) {
        return 0;
    }
    const unsigned long long per_copy = (((max_copy_size + block - 1) / block) + 1) * block;
    // A temporary file that a crash left is removed before a copy is made;
    // the single-file layout's copy, once the first copy file is there.
    const unsigned long long room =
        ((geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * block) + bytes_taken(flash, temp_name);
    const unsigned long long later_room =
        room + (copies.single_file ? bytes_taken(flash, file_name) : 0);
    const unsigned long long now = per_copy > room ? per_copy - room : 0;
    const unsigned long long in_the_end =
        missing * per_copy > later_room ? (missing * per_copy) - later_room : 0;
    const unsigned long long short_by = now > in_the_end ? now : in_the_end;
    if (short_by > 0) {
        return platform::note_failure(
            -ENOSPC,
            "%s: no room for the store's two copy files: %llu bytes more are needed (each takes "
            "%llu bytes here)",
            flash, short_by, per_copy);
    }
    return 0;
}

// Sets dir/name aside as name.SUFFIX, or name.SUFFIX.2 and on when that is
// taken; appends the rename to `log`. Under the store's lock, in a folder
// that only its owner can write, nothing else renames there meanwhile.
int set_aside_file(const char *dir, const char *name, const char *suffix,
                   platform::PathBuffer &log) {
    const int dfd = open_dir(dir);
    if (dfd < 0) {
        return dfd;
    }
    std::array<char, 64> aside{};
    int rc = -EEXIST;
    for (int n = 1; n <= 999 && rc == -EEXIST; ++n) {
        if (n == 1) {
            std::snprintf(aside.data(), aside.size(), "%s.%s", name, suffix);
        } else {
            std::snprintf(aside.data(), aside.size(), "%s.%s.%d", name, suffix, n);
        }
        struct stat st {};
        if (fstatat(dfd, aside.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            continue;
        }
        if (errno != ENOENT) {
            rc = fail(errno, dir, aside.data(), "look up");
        } else if (renameat(dfd, name, dfd, aside.data()) != 0) {
            rc = fail(errno, dir, name, "set aside");
        } else {
            rc = flush_folder(dfd, dir, true);
            const std::size_t used = std::strlen(log.data());
            std::snprintf(log.data() + used, log.size() - used, "%s%s/%s as %s",
                          used > 0 ? ", " : "", dir, name, aside.data());
        }
    }
    close(dfd);
    return rc == -EEXIST ? fail(EEXIST, dir, name, "set aside (999 set-asides are there)") : rc;
}

platform::PathBuffer set_aside_log{};

// No committed copy is sound: every damaged file goes aside, and the
// single-file layout's copy beside damaged copy files (older than they are:
// it must not come back once they are gone). Returns the number set aside.
int set_aside_damaged(const char *flash, const Copies &copies) {
    const bool copy_files = copies.status[0] != -ENOENT || copies.status[1] != -ENOENT;
    int count = 0;
    for (std::size_t i = 0; i < copies.status.size(); ++i) {
        if (copies.status[i] == damaged) {
            const int rc = set_aside_file(flash, copy_names[i], "damaged", set_aside_log);
            if (rc != 0) {
                return rc;
            }
            ++count;
        }
    }
    if (copies.single_file) {
        const int rc =
            set_aside_file(flash, file_name, copy_files ? "old" : "damaged", set_aside_log);
        if (rc != 0) {
            return rc;
        }
        ++count;
    }
    return count;
}

// ---- The commit's steps ----------------------------------------------------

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
int commit_unchanged(const char *flash, Copies &copies, std::size_t target) {
    const int rc = check_copy(flash, target, copies);
    if (rc != 0 || copies.status[target] == damaged) {
        return rc;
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

// The store words the failures that are its own, a damaged file and its size
// limit, for when no note of the failed step says more (errors.h).
int worded(int rc) {
    if (rc == damaged) {
        platform::word_status(rc, "a file of the NVRAM store is damaged");
    } else if (rc == -EMSGSIZE) {  // EFBIG stays the file system's
        static std::array<char, 64> limit{};
        std::snprintf(limit.data(), limit.size(),
                      "the NVRAM store would pass its size limit of %zu bytes", max_file_size);
        platform::word_status(rc, limit.data());
    }
    return rc;
}

}  // namespace

// Each call starts by forgetting an earlier failure's note (errors.h).

int load(Level level, std::span<const char> &payload) {
    platform::clear_failure();
    platform::StateDirs dirs{};
    const int rc = platform::state_dirs(dirs);
    return worded(rc != 0 ? rc : load_level(dirs, level, payload));
}

int get(std::string_view key, const char *&value) {
    std::span<const char> payload;
    const int rc = load(Level::working, payload);
    if (rc != 0) {
        return rc;
    }
    std::size_t pos = 0;
    std::string_view k;
    std::string_view v;
    while (next_entry(payload, pos, k, v)) {
        if (k == key) {
            value = v.data();
            return 1;
        }
    }
    return 0;
}

int set(std::string_view key, const char *value) {
    platform::clear_failure();
    if (!valid_key(key)) {
        return -EINVAL;
    }
    return worded(locked([&](const platform::StateDirs &dirs) {
        std::span<const char> payload;
        std::size_t size = 0;
        int rc = load_level(dirs, Level::working, payload);
        if (rc == 0) {
            rc = encode(build_buf, payload, key, value, size);
        }
        // A change that changes nothing writes nothing.
        const bool loaded = payload.data() == read_buf.data() + header_size;
        const bool same = loaded && size == header_size + payload.size() &&
                          std::memcmp(build_buf.data(), read_buf.data(), size) == 0;
        if (rc == 0 && !same) {
            rc = replace_working(dirs.ram, std::span<const char>(build_buf.data(), size));
        }
        return rc;
    }));
}

int commit() {
    platform::clear_failure();
    return worded(locked(commit_locked));
}

int revert() {
    platform::clear_failure();
    set_aside_log[0] = '\0';
    return worded(locked([](const platform::StateDirs &dirs) {
        std::span<const char> payload;
        Copies copies;
        int rc = load_committed(dirs, copies, payload);
        const int count = rc == damaged ? set_aside_damaged(dirs.flash, copies) : 0;
        rc = rc == damaged ? (count < 0 ? count : 0) : rc;
        platform::PathBuffer path{};
        if (rc == 0) {
            rc = join(path, dirs.ram, file_name);
        }
        if (rc == 0 && unlink(path.data()) != 0 && errno != ENOENT) {
            rc = fail(errno, dirs.ram, file_name, "remove the working copy");
        }
        return rc < 0 ? rc : count;
    }));
}

const char *set_aside() { return set_aside_log.data(); }

void on_warning(zemoNvramConfig_warning_handler handler) { warning_handler = handler; }

}  // namespace nvram
