// The NVRAM store of our platform layer.
//
// Two levels, as on the device: the working copy in RAM (ram/nvram), which
// every process sees until the device restarts, and the committed copy in
// flash (flash/nvram), which survives a restart. When there is no working
// copy (after a restart), the committed copy is the working copy.
//
// The files' format is in store_format.h; this is where they live and how
// they are read and changed.
//
// Every change takes an exclusive lock on ram/.lock, writes a temporary file
// beside its target and renames it into place, so a reader without a lock sees
// the old or the new contents and concurrent writers lose nothing. A commit
// also flushes the temporary file and then the flash folder to disk. A
// temporary file left by a crash is overwritten by the next change.
#ifndef LM48560_PLATFORM_STORE_H
#define LM48560_PLATFORM_STORE_H

#include "store_format.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace nvram {

enum class Level : std::uint8_t { working, committed };

// Loads a level of the store. Returns 0 and the payload (valid until the next
// call into the store), or a negative errno. A missing level is empty; a
// missing working copy is the committed one.
int load(Level level, std::span<const char> &payload);

// Finds `key` in the working copy: 1 and its NUL-terminated value, 0 when the
// key has no value, or a negative errno.
int get(std::string_view key, const char *&value);

// Sets or (with a null value) removes `key` in the working copy.
// Returns 0 or a negative errno: -EINVAL for an invalid key, -EMSGSIZE when the
// store would pass `max_file_size`, -EUCLEAN when the working copy is damaged.
int set(std::string_view key, const char *value);

// Makes the working copy the committed copy, durably. Returns 0 or -errno.
int commit();

// Discards the working copy, so that the store starts again from the
// committed copy. A damaged committed copy is set aside as
// flash/nvram.damaged and the store starts empty: returns 1 then, else 0, or
// a negative errno.
int revert();

// The path of the store file last found damaged (-EUCLEAN), or "".
const char *damaged_file();

}  // namespace nvram

#endif
