#include "store.h"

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

constexpr std::array<char, 4> magic{'N', 'V', 'R', '1'};
constexpr const char *file_name = "nvram";
constexpr const char *temp_name = ".nvram.tmp";
constexpr const char *lock_name = ".lock";
constexpr const char *damaged_name = "nvram.damaged";

constexpr std::array<std::uint32_t, 256> crc_table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}();

std::uint32_t crc32(std::span<const char> data) {
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char ch : data) {
        c = crc_table[(c ^ static_cast<unsigned char>(ch)) & 0xFFU] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFU;
}

std::uint32_t get_u32(const char *p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
}

void put_u32(char *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<char>(v & 0xFFU);
        v >>= 8;
    }
}

// One buffer for the file read last, one for the file being built: the store
// needs no heap.
std::array<char, max_file_size + 1> read_buf{};
std::array<char, max_file_size> build_buf{};

// Reads a whole file of at most max_file_size bytes. -ENOENT when missing,
// -EUCLEAN when larger.
int read_file(const char *dir, std::size_t &size) {
    std::array<char, 4096> path{};
    if (std::snprintf(path.data(), path.size(), "%s/%s", dir, file_name) >=
        static_cast<int>(path.size())) {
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

std::array<char, 4096> damaged_path{};

// Reads and checks the store file of a folder; a damaged one is remembered
// for damaged_file().
int load_file(const char *dir, std::size_t &size, std::span<const char> &payload) {
    int rc = read_file(dir, size);
    if (rc == 0) {
        rc = decode(std::span<const char>(read_buf.data(), size), payload);
    }
    if (rc == -EUCLEAN) {
        std::snprintf(damaged_path.data(), damaged_path.size(), "%s/%s", dir, file_name);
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
    std::array<char, 4096> path{};
    if (std::snprintf(path.data(), path.size(), "%s/%s", ram_dir, lock_name) >=
        static_cast<int>(path.size())) {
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

// Builds a store file in build_buf from `payload` with `key` set to `value`,
// or removed when `value` is null.
int build(std::span<const char> payload, std::string_view key, const char *value,
          std::size_t &size) {
    std::size_t out = header_size;
    std::size_t pos = 0;
    std::string_view k;
    std::string_view v;
    auto append = [&](std::string_view text) {
        if (text.size() + 1 > build_buf.size() - out) {
            return false;
        }
        std::memcpy(build_buf.data() + out, text.data(), text.size());
        out += text.size();
        build_buf[out++] = '\0';
        return true;
    };
    bool placed = false;  // a changed key keeps its place
    while (next_entry(payload, pos, k, v)) {
        if (k == key) {
            if (value == nullptr) {
                continue;
            }
            v = value;
            placed = true;
        }
        if (!append(k) || !append(v)) {
            return -EMSGSIZE;
        }
    }
    if (value != nullptr && !placed && (!append(key) || !append(value))) {
        return -EMSGSIZE;
    }
    const std::span<const char> body(build_buf.data() + header_size, out - header_size);
    std::memcpy(build_buf.data(), magic.data(), magic.size());
    put_u32(build_buf.data() + 4, static_cast<std::uint32_t>(body.size()));
    put_u32(build_buf.data() + 8, crc32(body));
    size = out;
    return 0;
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

bool valid_key(std::string_view key) {
    return !key.empty() &&
           key.find_first_of(std::string_view("=\n\0", 3)) == std::string_view::npos;
}

int decode(std::span<const char> file, std::span<const char> &payload) {
    if (file.size() < header_size || file.size() > max_file_size ||
        std::memcmp(file.data(), magic.data(), magic.size()) != 0) {
        return -EUCLEAN;
    }
    const std::span<const char> body = file.subspan(header_size);
    if (get_u32(file.data() + 4) != body.size() || get_u32(file.data() + 8) != crc32(body)) {
        return -EUCLEAN;
    }
    // Entries come in pairs of NUL-terminated texts, with a valid key.
    std::size_t pos = 0;
    while (pos < body.size()) {
        const void *key_end = std::memchr(body.data() + pos, '\0', body.size() - pos);
        if (key_end == nullptr) {
            return -EUCLEAN;
        }
        const auto key_len =
            static_cast<std::size_t>(static_cast<const char *>(key_end) - body.data()) - pos;
        if (!valid_key(std::string_view(body.data() + pos, key_len))) {
            return -EUCLEAN;
        }
        pos += key_len + 1;
        const void *value_end = std::memchr(body.data() + pos, '\0', body.size() - pos);
        if (value_end == nullptr) {
            return -EUCLEAN;
        }
        pos = static_cast<std::size_t>(static_cast<const char *>(value_end) - body.data()) + 1;
    }
    payload = body;
    return 0;
}

bool next_entry(std::span<const char> payload, std::size_t &pos, std::string_view &key,
                std::string_view &value) {
    if (pos >= payload.size()) {
        return false;
    }
    key = std::string_view(payload.data() + pos);
    pos += key.size() + 1;
    value = std::string_view(payload.data() + pos);
    pos += value.size() + 1;
    return true;
}

int load(Level level, std::span<const char> &payload) {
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
    if (!valid_key(key)) {
        return -EINVAL;
    }
    return locked([&](const platform::StateDirs &dirs) {
        std::span<const char> payload;
        std::size_t size = 0;
        int rc = load_level(dirs, Level::working, payload);
        if (rc == 0) {
            rc = build(payload, key, value, size);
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
    bool set_aside = false;
    const int status = locked([&](const platform::StateDirs &dirs) {
        std::span<const char> payload;
        int rc = load_level(dirs, Level::committed, payload);
        std::array<char, 4096> path{};
        if (rc == -EUCLEAN) {
            std::snprintf(path.data(), path.size(), "%s/%s", dirs.flash, damaged_name);
            rc = rename(damaged_path.data(), path.data()) != 0 ? -errno : sync_dir(dirs.flash);
            set_aside = rc == 0;
        }
        std::snprintf(path.data(), path.size(), "%s/%s", dirs.ram, file_name);
        if (rc == 0 && unlink(path.data()) != 0 && errno != ENOENT) {
            rc = -errno;
        }
        return rc;
    });
    return status < 0 ? status : (set_aside ? 1 : 0);
}

const char *damaged_file() { return damaged_path.data(); }

}  // namespace nvram
