// SPDX-License-Identifier: MIT
// The committed copies, flash/nvram.0 and flash/nvram.1: how they are found
// and read, and how a commit writes one. Which one a commit writes, and when,
// is store.cpp's; what a copy holds is store_format.cpp's.
#ifndef LM48560_PLATFORM_STORE_COPIES_H
#define LM48560_PLATFORM_STORE_COPIES_H

#include "store/store_format.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nvram {

// The working copy's name; in flash, the single-file layout's committed copy.
inline constexpr const char *file_name = "nvram";
inline constexpr std::array<const char *, 2> copy_names{"nvram.0", "nvram.1"};
// A file made under this name is renamed into place once it is whole.
inline constexpr const char *temp_name = ".nvram.tmp";

// The committed copies as found: each one's status (0 sound, -ENOENT
// missing, `damaged`), checked whole, and which sound one is current, the
// later (-1: none).
struct Copies {
    std::array<int, 2> status{-ENOENT, -ENOENT};
    std::array<std::uint32_t, 2> length{};
    std::array<std::uint32_t, 2> generation{};
    std::array<std::span<const char>, 2> payload{};
    int current = -1;
    // Whether the single-file layout's copy (flash/nvram) is there. It is
    // read only when no copy file is.
    bool single_file = false;
};

// Finds the committed copies and checks both whole, headers and payloads
// (copy i into copy i's buffer). Returns 0 or a negative errno, noted.
int read_copies(const char *flash, Copies &copies);

// Copy i's buffer: what was read last of flash/nvram.i (its header and, when
// that is sound, its payload), or the copy that a commit is building.
std::span<char> copy_buffer(std::size_t i);

// Makes copy file `index`, which is not there yet, in the folder `dfd`.
int make_copy(int dfd, const char *flash, std::size_t index, std::span<const char> copy);

// Rewrites copy file `index` in place; `whole` when it is damaged.
int rewrite_copy(int dfd, const char *flash, std::size_t index, std::span<const char> copy,
                 bool whole, bool flush_entry);

// The store's own opening of its files (platform::open_regular), its notes of
// a failed step, and the close of a written file, where a failed close is a
// failed write.
int open_file(int dfd, const char *dir, const char *name, int flags, const char *step);
int fail(int err, const char *dir, const char *name, const char *step);
int close_written(int fd, const char *dir, const char *name, int rc);

}  // namespace nvram

#endif
