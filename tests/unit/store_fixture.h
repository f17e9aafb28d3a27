// SPDX-License-Identifier: MIT
// What the store's unit tests share: the simulated device's folders, the
// store's file format written out independently of the store, and the fixture
// that starts each test from empty ram/ and flash/ folders.
//
// The store finds its folders once per process, so the whole program uses one
// simulated device in a fresh temporary folder (store_fixture.cpp).
#ifndef LM48560_TESTS_STORE_FIXTURE_H
#define LM48560_TESTS_STORE_FIXTURE_H

#include "platform.h"
#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store_test {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The file format, written out here rather than taken from the store so that
// the tests check it independently.
inline constexpr std::size_t kLimit = 65536;
inline constexpr std::size_t kHeader = 12;
inline constexpr std::size_t kCopyHeader = 16;
// Every copy file's size: room for the largest copy.
inline constexpr std::size_t kCopyFile = kLimit - kHeader + kCopyHeader;

// The simulated device's folder, made for the program's run.
extern fs::path sim_dir;

inline fs::path ram() { return sim_dir / "ram"; }
inline fs::path flash() { return sim_dir / "flash"; }
inline fs::path working_file() { return ram() / "nvram"; }
inline fs::path copy_file(int index) { return flash() / ("nvram." + std::to_string(index)); }
// The committed copy of the single-file layout, before the two copies.
inline fs::path single_file() { return flash() / "nvram"; }

// A device restart: the working copy is lost.
inline void restart() { fs::remove(working_file()); }

inline std::string read_bytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The copy that a copy file holds: its header and payload, without the rest
// of the file (a copy file keeps one size, whatever its copy's). A file too
// short for its header's length is returned whole.
inline std::string record_in(const fs::path &path) {
    std::string bytes = read_bytes(path);
    if (bytes.size() >= 16) {
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) {
            length =
                (length << 8) | static_cast<unsigned char>(bytes[4 + static_cast<std::size_t>(i)]);
        }
        if (16 + static_cast<std::size_t>(length) <= bytes.size()) {
            bytes.resize(16 + static_cast<std::size_t>(length));
        }
    }
    return bytes;
}

inline void write_bytes(const fs::path &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ASSERT_FALSE(out.fail()) << path;
}

inline std::set<std::string> names_in(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

inline ino_t inode_of(const fs::path &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Plain bitwise CRC-32 (IEEE 802.3, reflected), as zlib computes it.
inline std::uint32_t crc32_of(std::string_view data) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const char ch : data) {
        crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(ch));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

inline std::string le32(std::size_t v) {
    std::string out(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFFU);
    }
    return out;
}

// A store file around `payload`, with a correct length and checksum.
inline std::string framed(std::string_view payload) {
    return "NVR1"s + le32(payload.size()) + le32(crc32_of(payload)) + std::string(payload);
}

using Entries = std::vector<std::pair<std::string, std::string>>;

inline std::string payload_of(const Entries &entries) {
    std::string payload;
    for (const auto &[key, value] : entries) {
        payload += key + '\0' + value + '\0';
    }
    return payload;
}

inline std::string store_file(const Entries &entries) { return framed(payload_of(entries)); }

// A committed copy of generation `generation`: its checksum covers the
// generation and the payload.
inline std::string copy_of(const Entries &entries, std::uint32_t generation) {
    const std::string sealed = le32(generation) + payload_of(entries);
    return "NVR2"s + le32(sealed.size() - 4) + le32(crc32_of(sealed)) + sealed;
}

// A copy file holding `copy`: padded with zeros to its fixed size.
inline std::string copy_file_of(const std::string &copy) {
    return copy + std::string(kCopyFile - copy.size(), '\0');
}

inline std::string copy_file_of(const Entries &entries, std::uint32_t generation) {
    return copy_file_of(copy_of(entries, generation));
}

// The value of `key` in the working copy, or nullopt when it has none.
inline std::optional<std::string> value_of(std::string_view key) {
    const char *value = nullptr;
    const int rc = nvram::get(key, value);
    EXPECT_GE(rc, 0) << "get " << key;
    if (rc != 1) {
        return std::nullopt;
    }
    return std::string(value);
}

inline Entries entries_of(nvram::Level level) {
    std::span<const char> payload;
    EXPECT_EQ(nvram::load(level, payload), 0);
    Entries out;
    std::size_t pos = 0;
    std::string_view key;
    std::string_view value;
    while (nvram::next_entry(payload, pos, key, value)) {
        out.emplace_back(key, value);
    }
    return out;
}

inline std::map<std::string, std::string> as_map(const Entries &entries) {
    return {entries.begin(), entries.end()};
}

class Store : public testing::Test {
protected:
    void SetUp() override {
        for (const fs::path &dir : {ram(), flash()}) {
            fs::create_directories(dir);
            for (const auto &entry : fs::directory_iterator(dir)) {
                fs::remove_all(entry.path());
            }
        }
    }
};

}  // namespace store_test

#endif
