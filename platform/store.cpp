// The store's files: reading them whole, replacing them, the lock. What a
// file holds is store_format.cpp's.
#include "store.h"

#include "errors.h"
#include "state_dirs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nvram {
namespace {

constexpr const char *file_name = "nvram";
constexpr const char *temp_name = ".nvram.tmp";
constexpr const char *lock_name = ".lock";
constexpr const char *damaged_name = "nvram.damaged";

// The store's two file buffers, so that it needs no heap. This file owns
// them; nothing outside it writes to them.
//
// read_buf holds the file that read_file() read last, one byte longer than a
// whole file so that a longer file shows. The payloads of load() and
// load_level() and the values of get() point into it, and stay valid until
// the store reads another file: at the latest, the next call into the store.
//
// build_buf holds the file to be written: set() encodes the changed working
// copy into it, commit() copies the working copy into it before it reads the
// committed copy into read_buf to compare. Its contents are valid only within
// the call that filled it.
//
// set() decides that a change changes nothing by whether the payload it
// loaded points into read_buf (a file was read; a missing one gives an empty
// payload that points elsewhere) and then by comparing the two buffers.
std::array<char, max_file_size + 1> read_buf{};
std::array<char, max_file_size> build_buf{};

// dir/name into `path`; -ENAMETOOLONG when it does not fit.
int join(platform::PathBuffer &path, const char *dir, const char *name) {
    const int n = std::snprintf(path.data(), path.size(), "%s/%s", dir, name);
    return n < 0 || static_cast<std::size_t>(n) >= path.size() ? -ENAMETOOLONG : 0;
}

// Reads a whole file of at most max_file_size bytes. -ENOENT when missing,
// -EUCLEAN when larger.
int read_file(const char *dir, std::size_t &size) {
    platform::PathBuffer path{};
    if (join(path, dir, file_name) != 0) {
        return -ENAMETOOLONG;
    }
    const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    size = 0;
    int rc = 0;
    while (size < read_buf.size()) {
        const ssize_t n = read(fd, read_buf.data() + size, read_buf.size() - size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            rc = -errno;
            break;
        }
        if (n == 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    close(fd);
    if (rc == 0 && size > max_file_size) {
        rc = -EUCLEAN;
    }
    return rc;
}

platform::PathBuffer damaged_path{};

// Reads and checks the store file of a folder; a damaged one is remembered
// for damaged_file().
int load_file(const char *dir, std::size_t &size, std::span<const char> &payload) {
    int rc = read_file(dir, size);
    if (rc == 0) {
        rc = decode(std::span<const char>(read_buf.data(), size), payload);
    }
    if (rc == -EUCLEAN) {
        // Read through the same path a moment ago: it fits.
        join(damaged_path, dir, file_name);
    }
    return rc;
}

int load_level(const platform::StateDirs &dirs, Level level, std::span<const char> &payload) {
    int rc = -ENOENT;
    std::size_t size = 0;
    if (level == Level::working) {
        rc = load_file(dirs.ram, size, payload);
    }
    if (rc == -ENOENT) {
        rc = load_file(dirs.flash, size, payload);
    }
    if (rc == -ENOENT) {
        payload = {};
        rc = 0;
    }
    return rc;
}

int write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Replaces dir/nvram with `data`: a temporary file beside it, renamed into
// place. With `durable`, the file and then the folder are flushed to disk.
int replace_file(const char *dir, std::span<const char> data, bool durable) {
    const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        return -errno;
    }
    int rc = 0;
    const int fd = openat(dfd, temp_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        rc = -errno;
    } else {
        rc = write_all(fd, data.data(), data.size());
        if (rc == 0 && durable && fsync(fd) != 0) {
            rc = -errno;
        }
        if (close(fd) != 0 && rc == 0) {
            rc = -errno;
        }
        if (rc == 0 && renameat(dfd, temp_name, dfd, file_name) != 0) {
            rc = -errno;
        }
        if (rc != 0) {
            unlinkat(dfd, temp_name, 0);
        }
    }
    if (rc == 0 && durable && fsync(dfd) != 0) {
        rc = -errno;
    }
    close(dfd);
    return rc;
}

int sync_dir(const char *dir) {
    const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        return -errno;
    }
    const int rc = fsync(dfd) != 0 ? -errno : 0;
    close(dfd);
    return rc;
}

// An exclusive lock over every change of the store, held until close.
int lock_store(const char *ram_dir) {
    platform::PathBuffer path{};
    if (join(path, ram_dir, lock_name) != 0) {
        return -ENAMETOOLONG;
    }
    const int fd = open(path.data(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -errno;
    }
#ifdef LM48560_STORE_WITHOUT_LOCK
    // Only in a test build that shows what the lock prevents.
    return fd;
#endif
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int err = errno;
            close(fd);
            return -err;
        }
    }
    return fd;
}

// Runs `change` with the store's folders, under the store's lock.
template <typename Change>
int locked(Change change) {
    platform::StateDirs dirs{};
    const int rc = platform::state_dirs(dirs);
    if (rc != 0) {
        return rc;
    }
    const int lock = lock_store(dirs.ram);
    if (lock < 0) {
        return lock;
    }
    const int result = change(dirs);
    close(lock);
    return result;
}

}  // namespace

// Each call starts by forgetting an earlier failure's note (errors.h): the
// store notes none of its own, but its folders' (state_dirs).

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
            rc = replace_file(dirs.ram, std::span<const char>(build_buf.data(), size), false);
        }
        return rc;
    });
}

int commit() {
    platform::clear_failure();
    return locked([](const platform::StateDirs &dirs) {
        std::size_t size = 0;
        std::span<const char> payload;
        int rc = load_file(dirs.ram, size, payload);
        if (rc == 0) {
            std::memcpy(build_buf.data(), read_buf.data(), size);
            std::size_t committed = 0;
            const int crc = read_file(dirs.flash, committed);
            const bool same = crc == 0 && committed == size &&
                              std::memcmp(read_buf.data(), build_buf.data(), size) == 0;
            if (!same) {
                rc = replace_file(dirs.flash, std::span<const char>(build_buf.data(), size), true);
            } else {
                // Already there, but an earlier commit may have been cut off
                // between its rename and the folder's flush: flush it now.
                rc = sync_dir(dirs.flash);
            }
        } else if (rc == -ENOENT) {
            // No working copy: the committed copy is current, if it is sound.
            rc = load_level(dirs, Level::committed, payload);
        }
        return rc;
    });
}

int revert() {
    platform::clear_failure();
    bool set_aside = false;
    const int status = locked([&](const platform::StateDirs &dirs) {
        std::span<const char> payload;
        int rc = load_level(dirs, Level::committed, payload);
        platform::PathBuffer path{};
        if (rc == -EUCLEAN) {
            rc = join(path, dirs.flash, damaged_name);
            if (rc == 0) {
                rc = rename(damaged_path.data(), path.data()) != 0 ? -errno : sync_dir(dirs.flash);
            }
            set_aside = rc == 0;
        }
        if (rc == 0) {
            rc = join(path, dirs.ram, file_name);
        }
        if (rc == 0 && unlink(path.data()) != 0 && errno != ENOENT) {
            rc = -errno;
        }
        return rc;
    });
    return status < 0 ? status : (set_aside ? 1 : 0);
}

const char *damaged_file() { return damaged_path.data(); }

}  // namespace nvram
