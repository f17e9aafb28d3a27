// SPDX-License-Identifier: MIT
// Writing the store's files and flushing them to flash: the only place of the
// store that test builds change (LM48560_STORE_NO_FLUSH and
// LM48560_STORE_NO_CURRENT_FLUSH, which the power-cut tests use to show what
// the flushes are for).
#ifndef LM48560_PLATFORM_STORE_FLUSH_H
#define LM48560_PLATFORM_STORE_FLUSH_H

#include <sys/types.h>
#include <cstddef>
#include <span>

namespace nvram {

// Writes `size` bytes at `offset` whole. Returns 0 or a negative errno (not
// noted).
int write_all(int fd, const char *data, std::size_t size, off_t offset);

// Writes a committed copy (its header first) over the start of the open file
// `fd`, dir/name, then flushes it; with `cut`, the file is cut to the copy's
// size before the flush. Returns 0 or a negative errno, noted.
int write_flushed(int fd, const char *dir, const char *name, std::span<const char> copy, bool cut);

// Flushes the folder `dfd` (dir, for the note) after a commit made a copy file
// or set one aside (`renamed`), or when an earlier commit's entry may not be on
// flash yet. Returns 0 or a negative errno, noted.
int flush_folder(int dfd, const char *dir, bool renamed);

// Flushes dir/name and its folder again: an earlier commit may have been cut
// off after its write and before its flush (a crash, not a power cut). Returns
// 0 or a negative errno, noted.
int flush_again(const char *dir, const char *name);

}  // namespace nvram

#endif
