// SPDX-License-Identifier: MIT
#include "store/room.h"

#include "shared/errors.h"
#include "shared/files.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <cerrno>
#include <cstring>

namespace nvram {
namespace {

using platform::join;

// The bytes that dir/name takes on its file system; 0 when it is not there.
unsigned long long bytes_taken(const char *dir, const char *name) {
    platform::PathBuffer path{};
    struct stat st {};
    if (join(path, dir, name) != 0 || lstat(path.data(), &st) != 0) {
        return 0;
    }
    return static_cast<unsigned long long>(st.st_blocks) * 512U;
}

}  // namespace

// A commit that makes a copy file first checks that the flash folder's file
// system has room for both copy files (and for the first one while the
// single-file layout's copy is still there): else later commits would fail
// one by one. Each copy file takes its bytes rounded up to whole blocks, and
// one block more for a file system that maps them indirectly (ext2). The
// room is what an unprivileged writer may take (f_bavail), for every user,
// root included: on ext4 the free blocks (f_bfree) also hold clusters that
// the file system keeps back for itself, which no user's write may take.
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
    const unsigned long long available = fs.f_bavail * block;
    const unsigned long long room = available + bytes_taken(flash, temp_name);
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
            "%llu bytes here; counted: the %llu bytes available to unprivileged writers, "
            "without the blocks the file system reserves)",
            flash, short_by, per_copy, available);
    }
    return 0;
}

}  // namespace nvram
