// SPDX-License-Identifier: MIT
// Paths and safe opening of the device's state files, for the store and the
// chip access alike. Each failure is noted for describe() (errors.h) with the
// file's path and the step that failed.
#ifndef LM48560_PLATFORM_SHARED_FILES_H
#define LM48560_PLATFORM_SHARED_FILES_H

#include <limits.h>
#include <array>
#include <atomic>
#include <cstddef>

namespace platform {

// The size of every path buffer of the platform, its NUL included: the
// longest path the kernel takes.
inline constexpr std::size_t path_size = PATH_MAX;
using PathBuffer = std::array<char, path_size>;

// "dir/name" into `path`; `dir` alone when `name` is empty. Returns 0, or
// -ENAMETOOLONG (noted) when that is longer than a path may be.
int join(PathBuffer &path, const char *dir, const char *name);

// Notes that `step` ("open", "flush", "remove the working copy"...) failed
// on dir/name with errno `err`: "dir/name: cannot STEP: CAUSE". Returns -err.
int note_file_failure(int err, const char *dir, const char *name, const char *step);

// Opens the folder `dir` for the *at() calls (not through a symbolic link).
// Returns its descriptor, or a negative errno (noted).
int open_dir(const char *dir);

// Opens `name` in the folder `dfd`, whose path is `dir`; with AT_FDCWD for
// `dfd`, dir/name. Never through a symbolic link, never waiting on a FIFO, and
// only a regular file: anything else in its place (a link, FIFO, device node
// or folder that another process put there) is refused, noted as `who` ("the
// store") refusing it. O_CREAT makes the file with mode 0600. Returns the
// descriptor (close-on-exec), or a negative errno, noted with `step`, except
// -ENOENT for a missing file without O_CREAT, which is left for the caller to
// word.
int open_regular(int dfd, const char *dir, const char *name, int flags, const char *step,
                 const char *who);

// A descriptor that the process keeps for its life (the chip's lock file,
// the bus), opened once whatever its threads: `open_it` runs, under a lock,
// only while `kept` holds none, and what it opens moves to 3 or above,
// close-on-exec, so that a program that closed its standard descriptors
// never finds one of these on 0 to 2 (its next line to standard error would
// land in the file). Returns the kept descriptor, or the negative errno of
// the open (noted), which the next call tries again.
int keep_descriptor(std::atomic<int> &kept, int (*open_it)());

}  // namespace platform

#endif
