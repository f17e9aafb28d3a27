// SPDX-License-Identifier: MIT
// The store's files: reading them whole, the working copy's replacement, the
// committed copies written in place, the lock. What a file holds is
// store_format.cpp's.
#include "store/store.h"

#include "shared/errors.h"
#include "shared/state_dirs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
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

constexpr const char *file_name = "nvram";  // the working copy; in flash, the single-file layout
constexpr std::array<const char *, 2> copy_names{"nvram.0", "nvram.1"};
constexpr const char *temp_name = ".nvram.tmp";
constexpr const char *lock_name = ".lock";
// In the ram folder: the mark of a copy that a commit is writing, there from
// before its first write until its flushes have all succeeded. It lives as
// long as the page cache does, and tells the next commit that what the cache
// holds of that copy may never have reached the disk (Linux reports a failed
// write-back to one flush only).
constexpr std::array<const char *, 2> unflushed_names{".unflushed.0", ".unflushed.1"};

// The store's file buffers, so that it needs no heap. This file owns them;
// nothing outside it writes to them.
//
// read_buf holds the working copy, or the single-file layout's committed
// copy, as read last, and is one byte longer than the longest file, so that
// a longer file shows; copy_bufs[i] holds what was read last of
// flash/nvram.i: its header, and its payload when that was needed. The
// payloads of load() and the values of get() point into them, and stay valid
// until the store reads that file again: at the latest, the next call into
// the store.
//
// build_buf holds the working copy that set() is about to write. A commit
// builds the copy it writes in the buffer of that very copy: its old contents
// are no longer needed once the other copy is found to be the current one.
std::array<char, max_file_size + 1> read_buf{};
std::array<std::array<char, max_copy_size>, 2> copy_bufs{};
std::array<char, max_file_size> build_buf{};

// dir/name into `path`.
int join(platform::PathBuffer &path, const char *dir, const char *name) {
    const int n = std::snprintf(path.data(), path.size(), "%s/%s", dir, name);
    if (n < 0 || static_cast<std::size_t>(n) >= path.size()) {
        return platform::note_failure(-ENAMETOOLONG, "%.64s.../%s: the path is too long", dir,
                                      name);
    }
    return 0;
}

// Notes a failed step on dir/name with the kernel's cause, and returns -err.
int fail(int err, const char *dir, const char *name, const char *step) {
    return platform::note_failure(-err, "%s/%s: cannot %s: %s", dir, name, step,
                                  std::strerror(err));
}

// Opens dir/name (dfd is dir) without following a symbolic link or waiting
// on a FIFO, and only when it is a regular file. -ENOENT (not noted) when
// missing.
int open_file(int dfd, const char *dir, const char *name, int flags, const char *step) {
    const int fd = openat(dfd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) {
            return -ENOENT;
        }
        if (err == ELOOP) {
            return platform::note_failure(
                -ELOOP, "%s/%s is a symbolic link: the store does not follow links", dir, name);
        }
        return fail(err, dir, name, step);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        return fail(err, dir, name, step);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return platform::note_failure(-EINVAL, "%s/%s is not a regular file: the store refuses it",
                                      dir, name);
    }
    return fd;
}

int open_dir(const char *dir) {
    const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        const int err = errno;
        return platform::note_failure(-err, "%s: cannot open the folder: %s", dir,
                                      std::strerror(err));
    }
    return dfd;
}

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

// Whether this process holds the store's lock (a change in progress).
bool holding_lock = false;

// How long the store's lock is waited for before a call gives up, in
// milliseconds. A reader waits for the shared lock no longer than two seconds:
// it only wants to see a change whole, and a stuck writer must not stop it.
constexpr int shared_lock_wait_ms = 2000;
// A change waits for the exclusive lock ten seconds: long enough for another
// process's commit on a slow flash, which writes one 64 KiB copy and flushes
// it (seconds, on a worn SD card or eMMC). A holder past that is stopped or
// stuck, and the siren and the operator must not wait for it.
constexpr int exclusive_lock_wait_ms = 10000;
// The pause between two tries.
constexpr long lock_poll_ns = 10L * 1000 * 1000;

// Milliseconds on the monotonic clock.
long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The store's lock on ram/.lock, held until close: exclusive over every
// change, shared for a reader that must not see a change half done. Either is
// polled, not waited for, so that a holder that is stopped or stuck keeps
// nobody past its limit: then -EWOULDBLOCK, noted with the lock's path.
int lock_store(const char *ram_dir, int how) {
    const int dfd = open_dir(ram_dir);
    if (dfd < 0) {
        return dfd;
    }
    const int fd = open_file(dfd, ram_dir, lock_name, O_RDWR | O_CREAT, "open the store's lock");
    close(dfd);
    if (fd < 0) {
        return fd == -ENOENT ? fail(ENOENT, ram_dir, lock_name, "open the store's lock") : fd;
    }
#ifdef LM48560_STORE_WITHOUT_LOCK
    // Only in a test build that shows what the lock prevents.
    return fd;
#endif
    const int limit_ms = how == LOCK_SH ? shared_lock_wait_ms : exclusive_lock_wait_ms;
    const long long start_ms = monotonic_ms();
    while (flock(fd, how | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        if (err != EWOULDBLOCK) {
            close(fd);
            return fail(err, ram_dir, lock_name, "lock");
        }
        if (monotonic_ms() - start_ms >= limit_ms) {
            close(fd);
            return platform::note_failure(-EWOULDBLOCK,
                                          "%s/%s: cannot lock the store: another process has "
                                          "held its lock for %d s (stopped or stuck?)",
                                          ram_dir, lock_name, limit_ms / 1000);
        }
        const timespec pause{0, lock_poll_ns};
        nanosleep(&pause, nullptr);
    }
    return fd;
}

// The committed copies as found: each one's status (0 sound, -ENOENT
// missing, `damaged`), and which sound one is current (-1: none). A copy
// whose header is sound has status 0 before its payload is checked: only the
// copy that is read, or that a commit must know about, is checked whole.
struct Copies {
    std::array<int, 2> status{-ENOENT, -ENOENT};
    std::array<bool, 2> checked{};
    std::array<std::uint32_t, 2> length{};
    std::array<std::uint32_t, 2> generation{};
    std::array<std::span<const char>, 2> payload{};
    int current = -1;
    // Whether the single-file layout's copy (flash/nvram) is there. It is
    // read only when no copy file is.
    bool single_file = false;
};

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
    copies.checked[i] = true;
    return 0;
}

// Finds the committed copies: both headers, then the payload of the later
// one; when that is damaged, the other's. With `check_both`, the other's
// payload in any case.
int read_copies(const char *flash, Copies &copies, bool check_both) {
    copies = Copies{};
    const int dfd = open_dir(flash);
    if (dfd < 0) {
        return dfd;
    }
    std::array<int, 2> fds{-1, -1};
    int rc = 0;
    for (std::size_t i = 0; i < fds.size() && rc == 0; ++i) {
        const int fd = open_file(dfd, flash, copy_names[i], O_RDONLY, "open");
        if (fd >= 0) {
            fds[i] = fd;
            rc = read_header(fd, flash, i, copies);
        } else if (fd != -ENOENT) {
            rc = fd;
        }
    }
    if (rc == 0) {
        struct stat st {};
        if (fstatat(dfd, file_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            copies.single_file = true;
        } else if (errno != ENOENT) {
            rc = fail(errno, flash, file_name, "look up");
        }
    }
    const bool later1 =
        copies.status[1] == 0 &&
        (copies.status[0] != 0 || later(copies.generation[1], copies.generation[0]));
    const std::array<std::size_t, 2> order =
        later1 ? std::array<std::size_t, 2>{1, 0} : std::array<std::size_t, 2>{0, 1};
    for (const std::size_t i : order) {
        if (rc != 0 || copies.status[i] != 0 || (copies.current >= 0 && !check_both)) {
            continue;
        }
        rc = read_payload(fds[i], flash, i, copies);
        if (rc == 0 && copies.status[i] == 0 && copies.current < 0) {
            copies.current = static_cast<int>(i);
        }
    }
    for (const int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
    close(dfd);
    return rc;
}

// Checks copy i whole when only its header was read.
int check_copy(const char *flash, std::size_t i, Copies &copies) {
    if (copies.status[i] != 0 || copies.checked[i]) {
        return 0;
    }
    const int dfd = open_dir(flash);
    if (dfd < 0) {
        return dfd;
    }
    const int fd = open_file(dfd, flash, copy_names[i], O_RDONLY, "open");
    close(dfd);
    if (fd < 0) {
        return fd == -ENOENT ? fail(ENOENT, flash, copy_names[i], "open") : fd;
    }
    int rc = read_header(fd, flash, i, copies);
    if (rc == 0 && copies.status[i] == 0) {
        rc = read_payload(fd, flash, i, copies);
    }
    close(fd);
    return rc;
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

// The committed copy: the current one of the two, else (no copy file at all)
// the single-file layout's, else none (empty). `copies` tells what was found.
int load_committed(const platform::StateDirs &dirs, Copies &copies,
                   std::span<const char> &payload) {
    const char *flash = dirs.flash;
    int rc = read_copies(flash, copies, false);
    if (rc == 0 && !holding_lock && (copies.status[0] == damaged || copies.status[1] == damaged)) {
        // A reader takes no lock, so a commit may have been writing that copy
        // just then: once no change is under way, read again. (Without the
        // lock, what was read stands.)
        const int lock = lock_store(dirs.ram, LOCK_SH);
        if (lock >= 0) {
            rc = read_copies(flash, copies, false);
            close(lock);
        }
        platform::clear_failure();
    }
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

// A folder's flush after a rename (`renamed`): fsync, then syncfs. ext4
// without a journal (ext2 through the ext4 driver) on Linux 6.1 writes the
// folder's block on fsync but may return without flushing the disk's write
// cache, so that a power cut loses the rename (the log-writes test showed
// it); syncfs always flushes it. Only the first two commits of a device and
// a revert that sets files aside rename. (syncfs also reports a write-back
// error of the file system that no syncfs reported yet, such as a failed
// flush of an earlier commit's: the commit after that one, which writes its
// copy again, flushes the folder with fsync alone.)
int flush_dir(int dfd, bool renamed = true) {
#ifdef LM48560_STORE_CONTROL_BUILD
    (void)dfd;
    (void)renamed;
    return 0;
#else
    return fsync(dfd) != 0 || (renamed && syncfs(dfd) != 0) ? -errno : 0;
#endif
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
        if (close(fd) != 0 && rc == 0) {
            rc = fail(errno, dir, temp_name, "write");
        }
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

// How a commit writes its copy file.
enum class Write : std::uint8_t {
    // Not there yet: made whole under the temporary name, padded with zeros,
    // flushed, renamed into place, its folder flushed. A commit cut off
    // before that leaves no new copy file, never an empty or partial one
    // that could read as damaged with no sound copy beside it.
    create,
    // There, of its fixed size: the copy written over its start, then
    // flushed, with no size for the file system to write (some drop a grown
    // size that a flush should have written).
    in_place,
    // There but damaged, of any size: it holds nothing good, so it is
    // written whole in place, padded and cut to its fixed size, then
    // flushed. No third file is needed.
    whole,
};

// Writes the copy at the start of `buf` (its first `size` bytes) to
// flash/nvram.index and flushes it; with `flush_folder`, the folder too (an
// earlier commit's new copy may not have its entry on disk).
int write_copy(const char *flash, std::size_t index, std::span<char> buf, std::size_t size,
               Write how, bool flush_folder) {
    const char *name = copy_names[index];
    const int dfd = open_dir(flash);
    if (dfd < 0) {
        return dfd;
    }
    const bool created = how == Write::create;
    const char *written = created ? temp_name : name;
    if (how != Write::in_place) {
        std::memset(buf.data() + size, 0, max_copy_size - size);
        size = max_copy_size;
    }
    int fd = 0;
    if (!created) {
        fd = open_file(dfd, flash, name, O_WRONLY, "open");
        if (fd == -ENOENT) {
            fd = fail(ENOENT, flash, name, "open");
        }
    } else if (unlinkat(dfd, temp_name, 0) != 0 && errno != ENOENT) {
        fd = fail(errno, flash, temp_name, "remove the leftover temporary file");
    } else {
        fd = open_file(dfd, flash, temp_name, O_WRONLY | O_CREAT | O_EXCL,
                       "create the temporary file");
        if (fd == -ENOENT) {
            fd = fail(ENOENT, flash, temp_name, "create the temporary file");
        }
    }
    const std::span<const char> copy(buf.data(), size);
    int rc = fd < 0 ? fd : 0;
    if (rc == 0) {
#ifdef LM48560_STORE_NO_CURRENT_FLUSH
        // The payload, flushed, then the header that makes it current, not.
        rc = write_all(fd, copy.data() + copy_header_size, copy.size() - copy_header_size,
                       static_cast<off_t>(copy_header_size));
        if (rc == 0) {
            rc = flush_file(fd);
        }
        if (rc == 0) {
            rc = write_all(fd, copy.data(), copy_header_size, 0);
        }
#else
        rc = write_all(fd, copy.data(), copy.size(), 0);
        if (rc == 0 && how == Write::whole && ftruncate(fd, static_cast<off_t>(size)) != 0) {
            rc = -errno;
        }
        if (rc == 0) {
            rc = flush_file(fd);
            if (rc != 0) {
                rc = fail(-rc, flash, written, "flush");
            }
        } else {
            fail(-rc, flash, written, "write");
        }
#endif
        if (close(fd) != 0 && rc == 0) {
            rc = fail(errno, flash, written, "write");
        }
        if (created && rc == 0 && renameat(dfd, temp_name, dfd, name) != 0) {
            rc = fail(errno, flash, name, "create");
        }
        if (created && rc != 0) {
            unlinkat(dfd, temp_name, 0);
        }
    }
    if (rc == 0 && (created || flush_folder)) {
        rc = flush_dir(dfd, created);
        if (rc != 0) {
            rc = platform::note_failure(rc, "%s: cannot flush the folder: %s", flash,
                                        std::strerror(-rc));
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
    const int dfd = open_dir(ram);
    if (dfd < 0) {
        return dfd;
    }
    const char *name = unflushed_names[index];
    const int fd = open_file(dfd, ram, name, O_WRONLY | O_CREAT, "create the mark of a commit");
    close(dfd);
    if (fd < 0) {
        return fd == -ENOENT ? fail(ENOENT, ram, name, "create the mark of a commit") : fd;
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
    unsigned long long room = (geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * block;
    platform::PathBuffer path{};
    struct stat st {};
    // A temporary file that a crash left is removed before a copy is made.
    if (join(path, flash, temp_name) == 0 && lstat(path.data(), &st) == 0) {
        room += static_cast<unsigned long long>(st.st_blocks) * 512U;
    }
    unsigned long long later_room = room;
    if (copies.single_file && join(path, flash, file_name) == 0 && lstat(path.data(), &st) == 0) {
        later_room += static_cast<unsigned long long>(st.st_blocks) * 512U;
    }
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

// An earlier commit may have been cut off after its write and before its
// flush (a crash, not a power cut), or have failed to flush the folder entry
// of a new copy: what a reader sees must be on flash before a commit says
// so. With nothing to write back, both flushes cost next to nothing.
int flush_copy(const char *flash, std::size_t index) {
#ifdef LM48560_STORE_CONTROL_BUILD
    (void)flash;
    (void)index;
    return 0;
#else
    const int dfd = open_dir(flash);
    if (dfd < 0) {
        return dfd;
    }
    const int fd = open_file(dfd, flash, copy_names[index], O_RDONLY, "open");
    int rc = fd;
    if (fd >= 0) {
        rc = flush_file(fd);
        rc = rc != 0 ? fail(-rc, flash, copy_names[index], "flush") : 0;
        close(fd);
    }
    if (rc == 0 && fsync(dfd) != 0) {
        rc = platform::note_failure(-errno, "%s: cannot flush the folder: %s", flash,
                                    std::strerror(errno));
    }
    close(dfd);
    return rc;
#endif
}

// Runs `change` with the store's folders, under the store's lock.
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
    holding_lock = true;
    const int result = change(dirs);
    holding_lock = false;
    close(lock);
    return result;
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
            rc = flush_dir(dfd);
            const std::size_t used = std::strlen(log.data());
            std::snprintf(log.data() + used, log.size() - used, "%s%s/%s as %s",
                          used > 0 ? ", " : "", dir, name, aside.data());
        }
    }
    close(dfd);
    return rc == -EEXIST ? fail(EEXIST, dir, name, "set aside (999 set-asides are there)") : rc;
}

platform::PathBuffer set_aside_log{};

}  // namespace

// Each call starts by forgetting an earlier failure's note (errors.h).

int load(Level level, std::span<const char> &payload) {
    platform::clear_failure();
    platform::StateDirs dirs{};
    const int rc = platform::state_dirs(dirs);
    return rc != 0 ? rc : load_level(dirs, level, payload);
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
    return locked([&](const platform::StateDirs &dirs) {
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
    });
}

int commit() {
    platform::clear_failure();
    return locked([](const platform::StateDirs &dirs) {
        // What to commit: the working copy, or (after a restart) the
        // committed copy itself, which a commit still moves from the
        // single-file layout and whose damaged twin it still rewrites.
        std::span<const char> payload;
        Copies copies;
        int rc = load_file(dirs.ram, payload, "starts again from the committed copy");
        if (rc == 0) {
            rc = read_copies(dirs.flash, copies, false);
        } else if (rc == -ENOENT) {
            rc = load_committed(dirs, copies, payload);
        }
        // A copy whose writing did not end with a successful flush is written
        // again, whatever the page cache shows of it.
        int pending = -1;
        for (std::size_t i = 0; i < unflushed_names.size() && rc == 0 && pending < 0; ++i) {
            rc = unflushed(dirs.ram, i);
            if (rc == 1) {
                pending = static_cast<int>(i);
                rc = 0;
            }
        }
        if (rc != 0) {
            return rc;
        }
        const int current = copies.current;
        if (pending < 0 && current < 0 && !copies.single_file && copies.status[0] == -ENOENT &&
            copies.status[1] == -ENOENT && payload.empty()) {
            return 0;  // nothing was ever set or committed
        }
        const std::size_t target =
            pending >= 0 ? static_cast<std::size_t>(pending) : (current == 0 ? 1 : 0);
        if (pending < 0 && current >= 0) {
            const std::span<const char> now = copies.payload[static_cast<std::size_t>(current)];
            const bool same = now.size() == payload.size() &&
                              std::memcmp(now.data(), payload.data(), now.size()) == 0;
            // Nothing new: only a damaged twin is rewritten (the read did not
            // need to check it).
            if (same) {
                rc = check_copy(dirs.flash, target, copies);
                if (rc != 0) {
                    return rc;
                }
            }
            if (same && copies.status[target] != damaged) {
                rc = flush_copy(dirs.flash, static_cast<std::size_t>(current));
                return rc != 0 ? rc : remove_single_file(dirs.flash, copies);
            }
        }
        rc = check_room(dirs.flash, copies);
        if (rc != 0) {
            return rc;
        }
        // Later than every sound copy's generation.
        std::uint32_t newest = 0;
        bool found = false;
        for (std::size_t i = 0; i < copies.status.size(); ++i) {
            if (copies.status[i] == 0 && (!found || later(copies.generation[i], newest))) {
                newest = copies.generation[i];
                found = true;
            }
        }
        const std::uint32_t generation = found ? newest + 1 : 1;
        // The payload is in read_buf, or in a copy's buffer at the very place
        // it goes (a rewrite of the current copy), or in the other's.
        const std::span<char> buf(copy_bufs[target].data(), max_copy_size);
        std::memmove(buf.data() + copy_header_size, payload.data(), payload.size());
        const std::size_t size = seal_copy(buf, payload.size(), generation);
        const Write how = copies.status[target] == -ENOENT   ? Write::create
                          : copies.status[target] == damaged ? Write::whole
                                                             : Write::in_place;
        rc = mark_unflushed(dirs.ram, target);
        if (rc == 0) {
            rc = write_copy(dirs.flash, target, buf, size, how, pending >= 0);
        }
        if (rc == 0) {
            rc = clear_unflushed(dirs.ram, target);
        }
        if (rc == 0) {
            // The copy file is on disk now, folder entry and all.
            copies.status[target] = 0;
            rc = remove_single_file(dirs.flash, copies);
        }
        return rc;
    });
}

int revert() {
    platform::clear_failure();
    set_aside_log[0] = '\0';
    int count = 0;
    const int status = locked([&](const platform::StateDirs &dirs) {
        std::span<const char> payload;
        Copies copies;
        int rc = load_committed(dirs, copies, payload);
        if (rc == damaged) {
            // No sound committed copy: every damaged file goes aside, and
            // the single-file layout's copy beside damaged copy files (older
            // than they are: it must not come back once they are gone).
            const bool copy_files = copies.status[0] != -ENOENT || copies.status[1] != -ENOENT;
            rc = 0;
            for (std::size_t i = 0; i < copies.status.size() && rc == 0; ++i) {
                if (copies.status[i] == damaged) {
                    rc = set_aside_file(dirs.flash, copy_names[i], "damaged", set_aside_log);
                    count += rc == 0 ? 1 : 0;
                }
            }
            if (rc == 0 && copies.single_file) {
                rc = set_aside_file(dirs.flash, file_name, copy_files ? "old" : "damaged",
                                    set_aside_log);
                count += rc == 0 ? 1 : 0;
            }
        }
        platform::PathBuffer path{};
        if (rc == 0) {
            rc = join(path, dirs.ram, file_name);
        }
        if (rc == 0 && unlink(path.data()) != 0 && errno != ENOENT) {
            rc = fail(errno, dirs.ram, file_name, "remove the working copy");
        }
        return rc;
    });
    return status < 0 ? status : count;
}

const char *set_aside() { return set_aside_log.data(); }

void on_warning(zemoNvramConfig_warning_handler handler) { warning_handler = handler; }

}  // namespace nvram
