// SPDX-License-Identifier: MIT
// The NVRAM store of our platform layer.
//
// Two levels, as on the device: the working copy in RAM (ram/nvram), which
// every process sees until the device restarts, and the committed copy in
// flash, which survives a restart. When there is no working copy (after a
// restart), the committed copy is the working copy.
//
// The committed copy is kept twice, flash/nvram.0 and flash/nvram.1, each
// with a generation number. A commit writes the older copy in place with the
// next generation and flushes it once (fsync); the newer copy is never
// touched, so a commit cut off at any point leaves it as it was. A commit
// succeeds only when its write and its flush both succeeded in that process:
// a mark in the ram folder, there from before the write until the flush
// succeeded, makes the next commit write that copy again rather than trust
// the page cache (Linux reports a failed write-back to one flush only).
//
// A read checks both copies whole, headers and payloads, and takes the sound
// one of the later generation; when either is damaged it hands a warning to
// the program (zemoNvramConfig_on_warning), naming the damaged file, and the
// next commit rewrites that one.
// Every copy file has one size, max_copy_size, so that no commit changes a
// file's size; it is made whole, zero-padded, under a temporary name, then
// renamed into place and its folder flushed, and a damaged one (its size may
// be anything) is written whole in place: it holds nothing good. The first
// commit checks that the file system has room for both copy files, among the
// blocks that any writer may take.
//
// A committed copy of the single-file layout (flash/nvram) is read only when
// no copy file is there; any commit writes nvram.0 from the working copy and
// then removes it, and every later commit tries again while it is there.
//
// The working copy changes under an exclusive lock on ram/.lock: a temporary
// file beside it, renamed into place, so a reader without a lock sees the old
// or the new contents and concurrent writers lose nothing.
//
// No store file is opened through a symbolic link, and only regular files are
// read or written: anything else in their place is refused with its path.
//
// This header is the store's interface inside the platform (nvram_config.cpp
// gives it its C calls). Behind it: reading the store, load() and get() in
// load.cpp (load.h); set() in working.cpp; the commit in commit.cpp, its room
// check in room.cpp; the revert in revert.cpp; the committed copies' reading
// and writing in copies.cpp; the files' format in store_format.h; the lock in
// lock.h; the writes and flushes in flush.h.
#ifndef LM48560_PLATFORM_STORE_H
#define LM48560_PLATFORM_STORE_H

#include "store/store_format.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace nvram {

enum class Level : std::uint8_t { working, committed };

// Every call below returns a negative errno or `damaged` on failure, its
// context (the file, the step) noted for platform::describe(). A change (set,
// commit, revert) waits for the store's lock at most ten seconds: past that,
// with the lock held by a process that is stopped or stuck, it returns
// -EWOULDBLOCK and changes nothing.

// Loads a level of the store. Returns 0 and the payload (valid until the next
// call into the store). A missing level is empty; a missing working copy is
// the committed one.
int load(Level level, std::span<const char> &payload);

// Finds `key` in the working copy (or in `level`): 1 and its NUL-terminated
// value, or 0 when the key has no value.
int get(std::string_view key, const char *&value, Level level = Level::working);

// Sets or (with a null value) removes `key` in the working copy. Returns 0,
// -EINVAL for an invalid key, -EMSGSIZE when the store would pass
// `max_file_size`.
int set(std::string_view key, const char *value);

// Makes the working copy the committed copy, durably. Returns 0, or -ENOSPC
// when a copy file is to be made and the file system lacks room for both.
int commit();

// Discards the working copy, so that the store starts again from the
// committed copy. When no committed copy is sound, the damaged files are set
// aside (nvram.0 as nvram.0.damaged, or nvram.0.damaged.2 and so on when
// that is taken: none is written over), and so is a single-file layout's
// copy beside them (as nvram.old), and the store starts empty. Returns
// the number of files set aside; set_aside() names them.
int revert();

// The files that the last revert() set aside: "FILE as NEW NAME", joined
// with ", ".
const char *set_aside();

// Where the store's warnings go (platform.h); none at the start.
void on_warning(zemoNvramConfig_warning_handler handler);

}  // namespace nvram

#endif
