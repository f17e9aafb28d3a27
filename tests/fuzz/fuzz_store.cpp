// SPDX-License-Identifier: MIT
// Fuzz target: the store file readers. The input is read as a whole working
// copy by nvram::decode and as a committed copy by nvram::decode_copy and,
// when accepted, walked with nvram::next_entry. The same bytes after the
// header are also given a correct header (length and CRC-32 computed here),
// so that the entry checks are reached without the fuzzer having to find a
// checksum; there a checker of the format written out here must agree with
// the decoder. A committed copy is given its file's fixed size (the input,
// cut or padded with zeros), and its header keeps the input's length field
// when it fits, so that a copy running on past its payload (the stale tail
// of a longer commit) is reached too.
#include "scratch_device.h"
#include "store/store_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace {

using fuzz::check;

// CRC-32 (IEEE 802.3, reflected, as zlib), bit by bit.
std::uint32_t crc32(std::span<const char> data) {
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char ch : data) {
        c ^= static_cast<unsigned char>(ch);
        for (int k = 0; k < 8; ++k) {
            c = (c & 1U) != 0 ? (c >> 1) ^ 0xEDB88320U : c >> 1;
        }
    }
    return ~c;
}

// The payload format: pairs of NUL-terminated texts, the first of each pair a
// key that is not empty, holds no '=' or newline and comes once.
bool well_formed(std::string_view body) {
    bool key = true;
    std::set<std::string_view> keys;
    while (!body.empty()) {
        const std::size_t nul = body.find('\0');
        if (nul == std::string_view::npos) {
            return false;
        }
        const std::string_view text = body.substr(0, nul);
        if (key && (text.empty() || text.find_first_of("=\n") != std::string_view::npos ||
                    !keys.insert(text).second)) {
            return false;
        }
        key = !key;
        body.remove_prefix(nul + 1);
    }
    return key;
}

// Walks an accepted payload and checks that its entries are exactly the
// payload, each with a valid key.
void walk(std::span<const char> payload) {
    std::string rebuilt;
    std::size_t pos = 0;
    std::string_view key;
    std::string_view value;
    while (nvram::next_entry(payload, pos, key, value)) {
        check(nvram::valid_key(key), "an accepted file holds an invalid key");
        check(pos <= payload.size(), "next_entry went past the payload");
        rebuilt.append(key).push_back('\0');
        rebuilt.append(value).push_back('\0');
    }
    check(pos == payload.size(), "the walk did not end at the payload's end");
    check(rebuilt == std::string_view(payload.data(), payload.size()),
          "the entries walked are not the payload");
}

// Decodes `file` as a working copy; returns whether it was accepted.
bool decode_and_walk(std::span<const char> file) {
    std::span<const char> payload;
    const int rc = nvram::decode(file, payload);
    check(rc == 0 || rc == nvram::damaged, "decode returned neither 0 nor damaged");
    if (rc != 0) {
        return false;
    }
    check(file.size() >= nvram::header_size && file.size() <= nvram::max_file_size,
          "decode accepted a file of an impossible size");
    check(payload.data() == file.data() + nvram::header_size &&
              payload.size() == file.size() - nvram::header_size,
          "the payload is not the file after its header");
    walk(payload);
    return true;
}

std::uint32_t get_u32(const char *p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
}

// Decodes `file` as a committed copy; returns whether it was accepted.
bool decode_copy_and_walk(std::span<const char> file) {
    std::span<const char> payload;
    std::uint32_t generation = 0;
    const int rc = nvram::decode_copy(file, payload, generation);
    check(rc == 0 || rc == nvram::damaged, "decode_copy returned neither 0 nor damaged");
    if (rc != 0) {
        return false;
    }
    check(file.size() == nvram::max_copy_size, "decode_copy accepted a file of another size");
    check(payload.data() == file.data() + nvram::copy_header_size &&
              payload.size() == get_u32(file.data() + 4),
          "the payload is not the length after the header");
    check(generation == get_u32(file.data() + 12), "the generation is not the header's");
    walk(payload);
    return true;
}

void put_u32(char *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<char>(v & 0xFFU);
        v >>= 8;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::span<const char> file(reinterpret_cast<const char *>(data), size);
    decode_and_walk(file);
    decode_copy_and_walk(file);

    // The same payload under a sound header, in a block of its exact size.
    if (size >= nvram::header_size) {
        const std::span<const char> body = file.subspan(nvram::header_size);
        const std::unique_ptr<char[]> fixed(new char[size]);
        std::memcpy(fixed.get(), "NVR1", 4);
        put_u32(fixed.get() + 4, static_cast<std::uint32_t>(body.size()));
        put_u32(fixed.get() + 8, crc32(body));
        std::memcpy(fixed.get() + nvram::header_size, body.data(), body.size());
        const bool accepted = decode_and_walk(std::span<const char>(fixed.get(), size));
        check(accepted == (size <= nvram::max_file_size &&
                           well_formed(std::string_view(body.data(), body.size()))),
              "decode disagrees with the format on a file with a sound header");
    }

    // And as a whole copy file under a sound copy header: the input's length
    // when it fits in the input (the rest is a stale tail), else the whole
    // input after the header; the input's generation.
    if (size >= nvram::copy_header_size) {
        constexpr std::size_t whole = nvram::max_copy_size;
        const std::size_t kept = std::min(size, whole);
        const std::size_t rest = kept - nvram::copy_header_size;
        const std::size_t length = std::min<std::size_t>(get_u32(file.data() + 4), rest);
        const std::unique_ptr<char[]> fixed(new char[whole]());
        std::memcpy(fixed.get(), file.data(), kept);
        std::memcpy(fixed.get(), "NVR2", 4);
        put_u32(fixed.get() + 4, static_cast<std::uint32_t>(length));
        put_u32(fixed.get() + 8, crc32(std::span<const char>(fixed.get() + 12, 4 + length)));
        const bool accepted = decode_copy_and_walk(std::span<const char>(fixed.get(), whole));
        check(accepted ==
                  well_formed(std::string_view(fixed.get() + nvram::copy_header_size, length)),
              "decode_copy disagrees with the format on a copy with a sound header");
    }
    return 0;
}
