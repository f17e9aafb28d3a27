// SPDX-License-Identifier: MIT
// The file format of the NVRAM store, apart from where the files live and how
// they are written (store.h).
//
// The working copy is "NVR1", the payload length (u32 LE), the CRC-32 of the
// payload (u32 LE, IEEE 802.3 as zlib computes it), then the payload: each
// entry is KEY NUL VALUE NUL. A whole file is at most `max_file_size` bytes.
// (A committed copy of the single-file layout has this format too.)
//
// A committed copy is "NVR2", the payload length (u32 LE), the CRC-32 of
// what follows it (u32 LE), the copy's generation (u32 LE), then the same
// payload. Its file is always max_copy_size bytes: commits rewrite a copy in
// place, so the file runs on past its payload with zeros or what an earlier,
// longer commit left there; that tail is never read.
//
// A file whose size, checksum or entries do not match, or that holds a key
// twice, is damaged and is never read as anything else.
#ifndef LM48560_PLATFORM_STORE_FORMAT_H
#define LM48560_PLATFORM_STORE_FORMAT_H

#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace nvram {

// The status of a damaged file, apart from every errno.
inline constexpr int damaged = NVRAM_STORE_DAMAGED;

inline constexpr std::size_t max_file_size = 65536;
inline constexpr std::size_t header_size = 12;
inline constexpr std::size_t copy_header_size = 16;
// The longest committed copy: the same payload as the longest working copy.
inline constexpr std::size_t max_copy_size = max_file_size - header_size + copy_header_size;

// A key is non-empty and holds no '=', newline or NUL.
bool valid_key(std::string_view key);

// Checks a whole store file and returns its payload, or `damaged`.
int decode(std::span<const char> file, std::span<const char> &payload);

// Checks a whole committed copy file and returns its payload and generation,
// or `damaged` (a file of any other size than max_copy_size included).
int decode_copy(std::span<const char> file, std::span<const char> &payload,
                std::uint32_t &generation);

// The same for the start of a copy file of `file_size` bytes: its header and
// at least its payload, so that a reader need not read the file's tail.
int decode_copy_start(std::span<const char> start, std::size_t file_size,
                      std::span<const char> &payload, std::uint32_t &generation);

// Checks the header of a committed copy (its first copy_header_size bytes)
// alone: its magic, and a length that fits in a copy file. Returns 0 and the
// length and generation it gives, or `damaged`. Only decode_copy_start tells
// whether the copy is sound.
int decode_copy_header(std::span<const char> header, std::uint32_t &length,
                       std::uint32_t &generation);

// Whether generation `a` is later than `b`: they count on past 2^32 - 1.
inline bool later(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// Walks the entries of a checked payload: returns false at its end.
bool next_entry(std::span<const char> payload, std::size_t &pos, std::string_view &key,
                std::string_view &value);

// Writes a whole store file into `out`: the entries of the checked `payload`
// with `key` set to `value` (a changed key keeps its place, a new one comes
// last), or removed when `value` is null. Returns 0 and the file's size, or
// -EMSGSIZE when it does not fit in `out`; `out` then holds a part of a file.
int encode(std::span<char> out, std::span<const char> payload, std::string_view key,
           const char *value, std::size_t &size);

// Makes `out` a committed copy of generation `generation` whose payload is
// the first `payload_size` bytes at out + copy_header_size (already there).
// Returns the copy's size. `out` holds at least max_copy_size bytes.
std::size_t seal_copy(std::span<char> out, std::size_t payload_size, std::uint32_t generation);

}  // namespace nvram

#endif
