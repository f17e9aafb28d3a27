// The file format of the NVRAM store, apart from where the files live and how
// they are written (store.h).
//
// A store file is "NVR1", the payload length (u32 LE), the CRC-32 of the
// payload (u32 LE, IEEE 802.3 as zlib computes it), then the payload: each
// entry is KEY NUL VALUE NUL. A file whose size, checksum or entries do not
// match is damaged and is never read as anything else. A whole file is at
// most `max_file_size` bytes.
#ifndef LM48560_PLATFORM_STORE_FORMAT_H
#define LM48560_PLATFORM_STORE_FORMAT_H

#include <cstddef>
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

// Writes a whole store file into `out`: the entries of the checked `payload`
// with `key` set to `value` (a changed key keeps its place, a new one comes
// last), or removed when `value` is null. Returns 0 and the file's size, or
// -EMSGSIZE when it does not fit in `out`; `out` then holds a part of a file.
int encode(std::span<char> out, std::span<const char> payload, std::string_view key,
           const char *value, std::size_t &size);

}  // namespace nvram

#endif
