// SPDX-License-Identifier: MIT
#include "store/store_format.h"

#include <pthread.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace nvram {
namespace {

// The two magics differ only in their last byte, so each decoder returns damaged for the other
// format instead of reading its fields at the wrong offsets.
constexpr std::array<char, 4> magic{'N', 'V', 'R', '1'};
constexpr std::array<char, 4> copy_magic{'N', 'V', 'R', '2'};

// The CRC-32 table, made at the first use rather than kept in the program
// (1 KiB of its file). Each bit of an index adds its own entry: those of
// 128, 64, ... 1 are the polynomial shifted on, and the others their sums.
std::array<std::uint32_t, 256> crc_table{};
pthread_once_t crc_table_made = PTHREAD_ONCE_INIT;

void make_crc_table() {
    std::uint32_t c = 0xEDB88320U;
    for (std::size_t bit = 128; bit > 0; bit >>= 1) {
        for (std::size_t i = 0; i < 256; i += 2 * bit) {
            crc_table[bit + i] = c ^ crc_table[i];
        }
        c = (c >> 1) ^ ((c & 1U) != 0 ? 0xEDB88320U : 0U);
    }
}

std::uint32_t crc32(std::span<const char> data) {
    pthread_once(&crc_table_made, make_crc_table);
    std::uint32_t c = 0xFFFFFFFFU;
    const char *p = data.data();
    const char *const end = p + data.size();
    // Four bytes a round, written out: a copy of up to 64 KiB is read at
    // every start, and a loop of one byte a round spends a third of its
    // time on the loop.
    for (; end - p >= 4; p += 4) {
        c = crc_table[(c ^ static_cast<unsigned char>(p[0])) & 0xFFU] ^ (c >> 8);
        c = crc_table[(c ^ static_cast<unsigned char>(p[1])) & 0xFFU] ^ (c >> 8);
        c = crc_table[(c ^ static_cast<unsigned char>(p[2])) & 0xFFU] ^ (c >> 8);
        c = crc_table[(c ^ static_cast<unsigned char>(p[3])) & 0xFFU] ^ (c >> 8);
    }
    for (; p != end; ++p) {
        c = crc_table[(c ^ static_cast<unsigned char>(*p)) & 0xFFU] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFU;
}

// The keys' offsets in a payload, so that duplicates can be found without
// the heap: an entry takes at least three bytes ("k", NUL, NUL), and every
// offset in the longest payload fits in 16 bits.
constexpr std::size_t max_payload = max_copy_size - copy_header_size;
// With max_payload at 65524, the last offset is 65523 and the array has 21842 slots. Every check
// overwrites this one array, so two checks must not run at once.
static_assert(max_payload <= 65536 && max_file_size - header_size <= max_payload);
std::array<std::uint16_t, (max_payload / 3) + 1> key_offsets{};

// Entries come in pairs of NUL-terminated texts, with a valid key, and no
// key comes twice: a reader would answer with the first and a show print
// both, so a file with one is not one that the store wrote.
bool valid_entries(std::span<const char> body) {
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < body.size()) {
        const void *key_end = std::memchr(body.data() + pos, '\0', body.size() - pos);
        if (key_end == nullptr) {
            return false;
        }
        const auto key_len =
            static_cast<std::size_t>(static_cast<const char *>(key_end) - body.data()) - pos;
        if (!valid_key(std::string_view(body.data() + pos, key_len))) {
            return false;
        }
        key_offsets[count++] = static_cast<std::uint16_t>(pos);
        pos += key_len + 1;
        const void *value_end = std::memchr(body.data() + pos, '\0', body.size() - pos);
        if (value_end == nullptr) {
            return false;
        }
        pos = static_cast<std::size_t>(static_cast<const char *>(value_end) - body.data()) + 1;
    }
    const auto key_at = [body](std::uint16_t offset) {
        return std::string_view(body.data() + offset);
    };
    const auto keys = std::span(key_offsets.data(), count);
    // A heap sort: the least code of the library's sorts, in bounded time.
    const auto before = [&](std::uint16_t a, std::uint16_t b) { return key_at(a) < key_at(b); };
    std::make_heap(keys.begin(), keys.end(), before);
    std::sort_heap(keys.begin(), keys.end(), before);
    return std::adjacent_find(keys.begin(), keys.end(), [&](std::uint16_t a, std::uint16_t b) {
               return key_at(a) == key_at(b);
           }) == keys.end();
}

std::uint32_t get_u32(const char *p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        // The cast stops a byte of 0x80 or more from sign-extending over the higher bits. Bytes 0C
        // 01 00 00 give 268.
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
}

void put_u32(char *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<char>(v & 0xFFU);
        v >>= 8;
    }
}

}  // namespace

bool valid_key(std::string_view key) {
    // The length 3 is given because a view made from the literal alone would end before its NUL.
    return !key.empty() &&
           key.find_first_of(std::string_view("=\n\0", 3)) == std::string_view::npos;
}

int decode(std::span<const char> file, std::span<const char> &payload) {
    if (file.size() < header_size || file.size() > max_file_size ||
        std::memcmp(file.data(), magic.data(), magic.size()) != 0) {
        return damaged;
    }
    const std::span<const char> body = file.subspan(header_size);
    // The length must match exactly, so trailing bytes make the file damaged. An empty payload is
    // valid, with length 0 and checksum 0. The returned payload points into `file`.
    if (get_u32(file.data() + 4) != body.size() || get_u32(file.data() + 8) != crc32(body) ||
        !valid_entries(body)) {
        return damaged;
    }
    payload = body;
    return 0;
}

int decode_copy_header(std::span<const char> header, std::uint32_t &length,
                       std::uint32_t &generation) {
    if (header.size() < copy_header_size ||
        std::memcmp(header.data(), copy_magic.data(), copy_magic.size()) != 0) {
        return damaged;
    }
    length = get_u32(header.data() + 4);
    if (length > max_payload) {
        return damaged;
    }
    generation = get_u32(header.data() + 12);
    return 0;
}

int decode_copy_start(std::span<const char> start, std::size_t file_size,
                      std::span<const char> &payload, std::uint32_t &generation) {
    std::uint32_t length = 0;
    // The header check comes before the subtraction: it ensures that `start` has at least 16
    // bytes, so the difference cannot wrap.
    if (file_size != max_copy_size || decode_copy_header(start, length, generation) != 0 ||
        length > start.size() - copy_header_size) {
        return damaged;
    }
    // The checksum covers the generation as well as the payload: for a 5-byte payload, `sealed` is
    // bytes 12 to 20 and `body` bytes 16 to 20.
    const std::span<const char> sealed = start.subspan(12, 4 + length);
    const std::span<const char> body = start.subspan(copy_header_size, length);
    if (get_u32(start.data() + 8) != crc32(sealed) || !valid_entries(body)) {
        return damaged;
    }
    payload = body;
    return 0;
}

int decode_copy(std::span<const char> file, std::span<const char> &payload,
                std::uint32_t &generation) {
    return decode_copy_start(file, file.size(), payload, generation);
}

bool next_entry(std::span<const char> payload, std::size_t &pos, std::string_view &key,
                std::string_view &value) {
    if (pos >= payload.size()) {
        return false;
    }
    // Each view ends at the next NUL with no bounds check, which is why the payload must have been
    // checked. For "a" NUL "bc" NUL, `pos` goes from 0 to 2 to 5.
    key = std::string_view(payload.data() + pos);
    pos += key.size() + 1;
    value = std::string_view(payload.data() + pos);
    pos += value.size() + 1;
    return true;
}

int encode(std::span<char> out, std::span<const char> payload, std::string_view key,
           const char *value, std::size_t &size) {
    if (out.size() < header_size) {
        return -EMSGSIZE;
    }
    std::size_t end = header_size;
    std::size_t pos = 0;
    std::string_view k;
    std::string_view v;
    auto append = [&](std::string_view text) {
        // The extra byte is for the NUL. `end` never passes out.size(), so the subtraction cannot
        // wrap.
        if (text.size() + 1 > out.size() - end) {
            return false;
        }
        std::memcpy(out.data() + end, text.data(), text.size());
        end += text.size();
        out[end++] = '\0';
        return true;
    };
    bool placed = false;  // a changed key keeps its place
    while (next_entry(payload, pos, k, v)) {
        if (k == key) {
            // Skipping both appends is the whole removal; removing an absent key just copies every
            // entry.
            if (value == nullptr) {
                continue;
            }
            v = value;
            placed = true;
        }
        if (!append(k) || !append(v)) {
            return -EMSGSIZE;
        }
    }
    if (value != nullptr && !placed && (!append(key) || !append(value))) {
        return -EMSGSIZE;
    }
    // The header is filled in last, once the body's length and checksum are known. Setting "a" to
    // "1" in an empty payload gives a 4-byte body and a size of 16.
    const std::span<const char> body(out.data() + header_size, end - header_size);
    std::memcpy(out.data(), magic.data(), magic.size());
    put_u32(out.data() + 4, static_cast<std::uint32_t>(body.size()));
    put_u32(out.data() + 8, crc32(body));
    size = end;
    return 0;
}

std::size_t seal_copy(std::span<char> out, std::size_t payload_size, std::uint32_t generation) {
    std::memcpy(out.data(), copy_magic.data(), copy_magic.size());
    put_u32(out.data() + 4, static_cast<std::uint32_t>(payload_size));
    put_u32(out.data() + 12, generation);
    // The generation must be in place before this line, since the checksum starts at offset 12 and
    // covers it.
    put_u32(out.data() + 8, crc32(std::span<const char>(out.data() + 12, 4 + payload_size)));
    return copy_header_size + payload_size;
}

}  // namespace nvram
