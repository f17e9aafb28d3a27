// SPDX-License-Identifier: MIT
// Reading the store: load.h; and the calls that only read, load() and get(),
// with the program's warning handler.
#include "store/load.h"

#include "shared/errors.h"
#include "shared/files.h"
#include "store/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace nvram {
namespace {

// read_buf holds the working copy, or the single-file layout's committed
// copy, as read last, and is one byte longer than the longest file, so that
// a longer file shows. The payloads of load() and the values of get() point
// into it or into a copy's buffer (copies.cpp's), and stay valid until the
// store reads that file again: at the latest, the next call into the store.
// This file owns it, so that the store needs no heap; nothing outside it
// writes to it.
std::array<char, max_file_size + 1> read_buf{};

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

}  // namespace

int load_file(const char *dir, std::span<const char> &payload, const char *way_back) {
    std::size_t size = 0;
    int rc = read_file(dir, file_name, read_buf, size);
    if (rc == 0) {
        rc = decode(std::span<const char>(read_buf.data(), size), payload);
    }
    return rc == damaged ? note_damaged(dir, file_name, way_back) : rc;
}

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

bool same_as_read(std::span<const char> payload, std::span<const char> file) {
    return payload.data() == read_buf.data() + header_size &&
           file.size() == header_size + payload.size() &&
           std::memcmp(file.data(), read_buf.data(), file.size()) == 0;
}

// The text of a change that would pass the store's size limit, which it
// names (a literal: no thread writes it).
static_assert(max_file_size == 65536, "limit_text names the store's size limit");
constexpr const char *limit_text = "the NVRAM store would pass its size limit of 65536 bytes";

int worded(int rc) {
    if (rc == damaged) {
        platform::word_status(rc, "a file of the NVRAM store is damaged");
    } else if (rc == -EMSGSIZE) {  // EFBIG stays the file system's
        platform::word_status(rc, limit_text);
    }
    return rc;
}

// Each call starts by forgetting an earlier failure's note (errors.h).

int load(Level level, std::span<const char> &payload) {
    platform::clear_failure();
    platform::StateDirs dirs{};
    const int rc = platform::state_dirs(dirs);
    return worded(rc != 0 ? rc : load_level(dirs, level, payload));
}

int get(std::string_view key, const char *&value, Level level) {
    std::span<const char> payload;
    const int rc = load(level, payload);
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

void on_warning(zemoNvramConfig_warning_handler handler) {
    hold_buffers();
    warning_handler = handler;
    release_buffers();
}

}  // namespace nvram
