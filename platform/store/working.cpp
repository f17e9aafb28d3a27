// SPDX-License-Identifier: MIT
// The working copy's change: set() and unset, a temporary file beside the
// working copy renamed into place, under the store's lock.
#include "store/load.h"

#include "shared/errors.h"
#include "shared/files.h"
#include "store/flush.h"
#include "store/lock.h"

#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nvram {
namespace {

// The working copy that set() is about to write: this file's, so that the
// store needs no heap.
std::array<char, max_file_size> build_buf{};

using platform::open_dir;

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

}  // namespace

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
        if (rc == 0 && !same_as_read(payload, std::span<const char>(build_buf.data(), size))) {
            rc = replace_working(dirs.ram, std::span<const char>(build_buf.data(), size));
        }
        return rc;
    }));
}

}  // namespace nvram
