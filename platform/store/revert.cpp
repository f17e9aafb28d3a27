// SPDX-License-Identifier: MIT
// The revert: the working copy discarded, and when no committed copy is
// sound, the damaged files set aside so that the store starts empty.
#include "store/load.h"

#include "shared/errors.h"
#include "shared/files.h"
#include "store/flush.h"
#include "store/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nvram {
namespace {

using platform::join;
using platform::open_dir;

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

}  // namespace

int revert() {
    platform::clear_failure();
    return worded(locked([](const platform::StateDirs &dirs) {
        set_aside_log[0] = '\0';  // under the lock, as the rest of the log is written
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

}  // namespace nvram
