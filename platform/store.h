// The NVRAM store of our platform layer.
//
// Two levels, as on the device: the working copy in RAM (ram/nvram), which
// every process sees until the device restarts, and the committed copy in
// flash (flash/nvram), which survives a restart. When there is no working
// copy (after a restart), the committed copy is the working copy.
//
// Store file: "NVR1", the payload length (u32 LE), the CRC-32 of the payload
// (u32 LE), then the payload: each entry is KEY NUL VALUE NUL. A file whose
// size, checksum or entries do not match is damaged and is never read as
// anything else. A whole file is at most `max_file_size` bytes.
//
// Every change takes an exclusive lock on ram/.lock, writes a temporary file
// beside its target and renames it into place, so a reader without a lock sees
// the old or the new contents and concurrent writers lose nothing. A commit
// also flushes the temporary file and then the flash folder to disk. A
// temporary file left by a crash is overwritten by the next change.
#ifndef LM48560_PLATFORM_STORE_H
#define LM48560_PLATFORM_STORE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace nvram {

inline constexpr std::size_t max_file_size = 65536;
inline constexpr std::size_t header_size = 12;

// A key is non-empty and holds no '=', newline or NUL.
bool valid_key(std::string_view key);

// Checks a whole store file and returns its payload, or -EUCLEAN.
int decode(std::span<const char> file, std::span<const char> &payload);

// Walks the entries of a checked payload: returns false at its end.
bool next_entry(std::span<const char> payload, std::size_t &pos, std::string_view &key,
                std::string_view &value);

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
