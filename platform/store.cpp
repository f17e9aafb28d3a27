// SPDX-License-Identifier: MIT
// The store's files: reading them whole, the working copy's replacement, the
// committed copies written in place, the lock. What a file holds is
// store_format.cpp's.
#include "store.h"

#include "errors.h"
#include "state_dirs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// The store's file buffers, so that it needs no heap. This file owns them;
// nothing outside it writes to them.
//
// read_buf holds the working copy, or the single-file layout's committed
// copy, as read last; copy_bufs[i] holds flash/nvram.i as read last. Each is
// one byte longer than the longest file, so that a longer file shows. The
// payloads of load() and the values of get() point into them, and stay valid
// until the store reads that file again: at the latest, the next call into
// the store.
//
// build_buf holds the working copy that set() is about to write. A commit
// builds the copy it writes in the buffer of that very copy: its old contents
// are no longer needed once the other copy is found to be the current one.
std::array<char, max_file_size + 1> read_buf{};
std::array<std::array<char, max_copy_size + 1>, 2> copy_bufs{};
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
// missing, `damaged`), and which sound one is current (-1: none).
struct Copies {
    std::array<int, 2> status{};
    std::array<std::uint32_t, 2> generation{};
    std::array<std::span<const char>, 2> payload{};
    int current = -1;
    // The single-file layout's copy, read only when no copy is sound: its
    // status then (0 sound, `damaged`), else -ENOENT.
    int single_file = -ENOENT;
};

int read_copies(const char *flash, Copies &copies) {
    for (std::size_t i = 0; i < copies.status.size(); ++i) {
        std::size_t size = 0;
        int rc = read_file(flash, copy_names[i], copy_bufs[i], size);
        if (rc == 0) {
            rc = decode_copy(std::span<const char>(copy_bufs[i].data(), size), copies.payload[i],
                             copies.generation[i]);
        }
        if (rc != 0 && rc != -ENOENT && rc != damaged) {
            return rc;
        }
        copies.status[i] = rc;
    }
    const bool sound0 = copies.status[0] == 0;
    const bool sound1 = copies.status[1] == 0;
    if (sound0 && sound1) {
        copies.current = later(copies.generation[1], copies.generation[0]) ? 1 : 0;
    } else if (sound0 || sound1) {
        copies.current = sound0 ? 0 : 1;
    }
    return 0;
}

// A damaged copy beside a sound one: said once a process, on standard error.
void warn_damaged(const char *flash, const char *bad, const char *used) {
    static bool warned = false;
    if (warned) {
        return;
    }
    warned = true;
    std::fprintf(stderr,
                 "%s: warning: the NVRAM store's committed copy %s/%s is damaged: read %s/%s "
                 "instead (the last commit may be lost; the next commit rewrites the damaged "
                 "copy)\n",
                 program_invocation_short_name, flash, bad, flash, used);
}

// The committed copy: the current one of the two, else the single-file
// layout's, else none (empty). `copies` tells what was found.
int load_committed(const platform::StateDirs &dirs, Copies &copies,
                   std::span<const char> &payload) {
    const char *flash = dirs.flash;
    int rc = read_copies(flash, copies);
    if (rc == 0 && !holding_lock && (copies.status[0] == damaged || copies.status[1] == damaged)) {
        // A reader takes no lock, so a commit may have been writing that copy
        // just then: once no change is under way, read again. (Without the
        // lock, what was read stands.)
        const int lock = lock_store(dirs.ram, LOCK_SH);
        if (lock >= 0) {
            rc = read_copies(flash, copies);
            close(lock);
        }
        platform::clear_failure();
    }
    if (rc != 0) {
        return rc;
    }
    const bool damaged0 = copies.status[0] == damaged;
    const bool damaged1 = copies.status[1] == damaged;
    if (copies.current >= 0) {
        if (damaged0 || damaged1) {
            warn_damaged(flash, copy_names[damaged0 ? 0 : 1],
                         copy_names[static_cast<std::size_t>(copies.current)]);
        }
        payload = copies.payload[static_cast<std::size_t>(copies.current)];
        return 0;
    }
    // No sound copy: the single-file layout's, if there is one. (A commit cut
    // off while it made the first copy leaves that copy damaged beside it.)
    rc = load_file(flash, payload, "sets it aside and starts the store empty");
    copies.single_file = rc == 0 || rc == damaged ? rc : -ENOENT;
    if (rc == 0 && (damaged0 || damaged1)) {
        warn_damaged(flash, copy_names[damaged0 ? 0 : 1], file_name);
    }
    if (rc != -ENOENT) {
        return rc;
    }
    if (damaged0 && damaged1) {
        return platform::note_failure(
            damaged,
            "the NVRAM store's committed copies %s/%s and %s/%s are damaged ('nvram revert' sets "
            "them aside and starts the store empty)",
            flash, copy_names[0], flash, copy_names[1]);
    }
    if (damaged0 || damaged1) {
        return note_damaged(flash, copy_names[damaged0 ? 0 : 1],
                            "sets it aside and starts the store empty");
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

int flush_data(int fd) {
#ifdef LM48560_STORE_NO_FLUSH
    (void)fd;
    return 0;
#else
    return fdatasync(fd) != 0 ? -errno : 0;
#endif
}

int flush_dir(int dfd) {
#ifdef LM48560_STORE_CONTROL_BUILD
    (void)dfd;
    return 0;
#else
    return fsync(dfd) != 0 ? -errno : 0;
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

// Writes the copy at the start of `buf` (its first `size` bytes) to
// flash/nvram.index and flushes it.
//
// Every copy file is max_copy_size bytes long, whatever its copy's size, so
// that a commit never changes a file's size: it overwrites the start of the
// file in place and fdatasyncs that, with no metadata for the file system to
// write (some drop a grown size that fdatasync should have written). A copy
// file that is not there yet, or is damaged (its size may be anything), is
// made whole under the temporary name, padded with zeros, flushed and renamed
// into place, its folder then flushed: a commit cut off before that leaves no
// new copy file, never an empty or partial one that could read as damaged
// with no sound copy beside it.
int write_copy(const char *flash, std::size_t index, std::span<char> buf, std::size_t size,
               bool remake) {
    const char *name = copy_names[index];
    const int dfd = open_dir(flash);
    if (dfd < 0) {
        return dfd;
    }
    int fd = remake ? -ENOENT : open_file(dfd, flash, name, O_WRONLY, "open");
    const bool created = fd == -ENOENT;
    const char *written = created ? temp_name : name;
    if (created) {
        std::memset(buf.data() + size, 0, max_copy_size - size);
        size = max_copy_size;
        if (unlinkat(dfd, temp_name, 0) != 0 && errno != ENOENT) {
            fd = fail(errno, flash, temp_name, "remove the leftover temporary file");
        } else {
            fd = open_file(dfd, flash, temp_name, O_WRONLY | O_CREAT | O_EXCL,
                           "create the temporary file");
            if (fd == -ENOENT) {
                fd = fail(ENOENT, flash, temp_name, "create the temporary file");
            }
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
            rc = flush_data(fd);
        }
        if (rc == 0) {
            rc = write_all(fd, copy.data(), copy_header_size, 0);
        }
#else
        rc = write_all(fd, copy.data(), copy.size(), 0);
        if (rc == 0) {
            rc = flush_data(fd);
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
    if (rc == 0 && created) {
        rc = flush_dir(dfd);
        if (rc != 0) {
            rc = platform::note_failure(rc, "%s: cannot flush the folder: %s", flash,
                                        std::strerror(-rc));
        }
    }
    if (rc == 0 && created) {
        // The single-file layout's copy is out of date now (the first copy
        // was made from it). Its removal needs no flush of its own: while a
        // sound copy is there, it is never read, and the next copy made
        // flushes the folder again.
        unlinkat(dfd, file_name, 0);
    }
    close(dfd);
    return rc;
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
        rc = fdatasync(fd) != 0 ? fail(errno, flash, copy_names[index], "flush") : 0;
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

// Sets dir/name aside as name.damaged, or name.damaged.2 and on when that is
// taken; appends the rename to `log`. Under the store's lock, in a folder
// that only its owner can write, nothing else renames there meanwhile.
int set_aside_file(const char *dir, const char *name, platform::PathBuffer &log) {
    const int dfd = open_dir(dir);
    if (dfd < 0) {
        return dfd;
    }
    std::array<char, 64> aside{};
    int rc = -EEXIST;
    for (int n = 1; n <= 999 && rc == -EEXIST; ++n) {
        if (n == 1) {
            std::snprintf(aside.data(), aside.size(), "%s.damaged", name);
        } else {
            std::snprintf(aside.data(), aside.size(), "%s.damaged.%d", name, n);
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
        int rc = load_file(dirs.ram, payload, "starts again from the committed copy");
        Copies copies;
        if (rc == 0) {
            rc = read_copies(dirs.flash, copies);
        } else if (rc == -ENOENT) {
            rc = load_committed(dirs, copies, payload);
        }
        if (rc != 0) {
            return rc;
        }
        const int current = copies.current;
        const std::size_t target = current == 0 ? 1 : 0;
        if (current < 0 && copies.single_file != 0 && copies.status[0] == -ENOENT &&
            copies.status[1] == -ENOENT && payload.empty()) {
            return 0;  // nothing was ever set or committed
        }
        if (current >= 0) {
            const std::span<const char> now = copies.payload[static_cast<std::size_t>(current)];
            const bool same = now.size() == payload.size() &&
                              std::memcmp(now.data(), payload.data(), now.size()) == 0;
            if (same && copies.status[target] != damaged) {
                return flush_copy(dirs.flash, static_cast<std::size_t>(current));
            }
        }
        const std::uint32_t generation =
            current >= 0 ? copies.generation[static_cast<std::size_t>(current)] + 1 : 1;
        // The payload is in read_buf or in the current copy's buffer, never
        // in the target's.
        const std::span<char> buf(copy_bufs[target].data(), max_copy_size);
        std::memcpy(buf.data() + copy_header_size, payload.data(), payload.size());
        const std::size_t size = seal_copy(buf, payload.size(), generation);
        return write_copy(dirs.flash, target, buf, size, copies.status[target] == damaged);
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
            // No sound committed copy: every damaged file goes aside.
            rc = 0;
            for (std::size_t i = 0; i < copies.status.size() && rc == 0; ++i) {
                if (copies.status[i] == damaged) {
                    rc = set_aside_file(dirs.flash, copy_names[i], set_aside_log);
                    count += rc == 0 ? 1 : 0;
                }
            }
            if (rc == 0 && copies.single_file == damaged) {
                rc = set_aside_file(dirs.flash, file_name, set_aside_log);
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

}  // namespace nvram
