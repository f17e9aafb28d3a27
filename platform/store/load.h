// SPDX-License-Identifier: MIT
// Reading the store, for its every step: a working copy (or the single-file
// layout's committed copy) read whole and checked, the committed copy found
// among the two copies, with the warning of a damaged one, and the wording of
// the store's own failures. What the files hold is store_format.cpp's; the
// copies' reading, copies.cpp's.
#ifndef LM48560_PLATFORM_STORE_LOAD_H
#define LM48560_PLATFORM_STORE_LOAD_H

#include "shared/state_dirs.h"
#include "store/copies.h"
#include "store/store.h"

#include <span>

namespace nvram {

// Reads and checks dir/nvram: a working copy, or the single-file layout's
// committed copy. A damaged one is noted with `way_back`, what 'nvram
// revert' does about it. Returns 0 and its payload, -ENOENT when missing,
// `damaged` or a negative errno.
int load_file(const char *dir, std::span<const char> &payload, const char *way_back);

// The committed copy: the current one of the two, else (no copy file at all)
// the single-file layout's, else none (empty). `copies` tells what was found.
// A damaged copy beside a sound one is warned of.
int load_committed(const platform::StateDirs &dirs, Copies &copies, std::span<const char> &payload);

// A level of the store: the working copy, or the committed one where there
// is none or it is asked for.
int load_level(const platform::StateDirs &dirs, Level level, std::span<const char> &payload);

// Whether `payload` came from the file that load_file() read last and `file`
// holds that file's bytes: a change that would write them again.
bool same_as_read(std::span<const char> payload, std::span<const char> file);

// Words the store's own failures, a damaged file and its size limit, for
// when no note of the failed step says more (errors.h). Returns `rc`.
int worded(int rc);

}  // namespace nvram

#endif
