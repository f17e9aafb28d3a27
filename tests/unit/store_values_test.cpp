// SPDX-License-Identifier: MIT
// The NVRAM store's values and keys on the host's folders: awkward values
// through both the C++ and the C calls, the file format, overwrites and
// removals, refused keys, and the size limit, met exactly and passed.
#include "store_fixture.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace store_test;

// ---- Values and keys -------------------------------------------------------

std::string every_byte() {
    std::string s;
    for (int b = 1; b <= 255; ++b) {
        s += static_cast<char>(b);
    }
    return s;
}

std::string long_value() {
    std::string s;
    for (std::size_t i = 0; i < 65000; ++i) {
        s += static_cast<char>(1 + i % 255);
    }
    return s;
}

TEST_F(Store, AwkwardValuesRoundTripThroughBothInterfaces) {
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"empty", ""},
        {"equals signs", "=a=b=="},
        {"newlines", "\nfirst\nsecond\n\n"},
        {"spaces", "  two  spaces  "},
        {"bytes 1 to 255", every_byte()},
        {"long", long_value()},
    };
    for (const auto &[name, value] : cases) {
        SCOPED_TRACE(name);
        ASSERT_EQ(nvram::set("key", value.c_str()), 0);
        errno = EIO;
        const char *got = zemoNvramConfig_get("key");
        EXPECT_EQ(errno, 0);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), value);

        ASSERT_EQ(nvram::set("key", "something else"), 0);
        ASSERT_EQ(zemoNvramConfig_set("key", value.c_str()), 0);
        EXPECT_EQ(value_of("key"), value);
        EXPECT_EQ(entries_of(nvram::Level::working).size(), 1U);
    }
}

TEST_F(Store, WritesTheDocumentedFileFormat) {
    ASSERT_EQ(crc32_of("123456789"), 0xCBF43926U);  // the standard check value
    ASSERT_EQ(nvram::set("volume", "31"), 0);
    EXPECT_EQ(read_bytes(working_file()), store_file({{"volume", "31"}}));
    ASSERT_EQ(nvram::set("volume", nullptr), 0);
    EXPECT_EQ(read_bytes(working_file()), framed(""));

    // A file built here, with entries the store never wrote, reads back whole.
    const Entries written = {{"a", ""}, {"b", "x=y"}, {"c", "line\nline"}};
    write_bytes(working_file(), store_file(written));
    EXPECT_EQ(entries_of(nvram::Level::working), written);
}

TEST_F(Store, OverwriteKeepsOneEntry) {
    ASSERT_EQ(nvram::set("gain", "1"), 0);
    ASSERT_EQ(nvram::set("other", "x"), 0);
    ASSERT_EQ(nvram::set("gain", "2"), 0);
    ASSERT_EQ(nvram::set("gain", "3"), 0);
    const Entries entries = entries_of(nvram::Level::working);
    EXPECT_EQ(entries.size(), 2U);
    EXPECT_EQ(as_map(entries), (std::map<std::string, std::string>{{"gain", "3"}, {"other", "x"}}));
}

TEST_F(Store, NullValueRemovesTheKey) {
    ASSERT_EQ(nvram::set("a", "1"), 0);
    ASSERT_EQ(nvram::set("b", "2"), 0);
    ASSERT_EQ(nvram::set("a", nullptr), 0);
    EXPECT_EQ(value_of("a"), std::nullopt);
    EXPECT_EQ(value_of("b"), "2");
    EXPECT_EQ(entries_of(nvram::Level::working).size(), 1U);

    // Removing a key that has no value changes nothing.
    const std::string before = read_bytes(working_file());
    ASSERT_EQ(nvram::set("missing", nullptr), 0);
    EXPECT_EQ(read_bytes(working_file()), before);
}

TEST_F(Store, MissingKeyReadsAsNullWithErrnoZero) {
    ASSERT_EQ(nvram::set("present", "1"), 0);
    for (const char *key : {"absent", "presen", "present1", "1"}) {
        SCOPED_TRACE(key);
        errno = EIO;
        EXPECT_EQ(zemoNvramConfig_get(key), nullptr);
        EXPECT_EQ(errno, 0);
    }
}

TEST_F(Store, RefusesInvalidKeysAndChangesNothing) {
    struct Case {
        const char *name;
        std::string key;
        bool c_interface;  // a C string cannot hold a NUL
    };
    const std::vector<Case> cases = {
        {"empty", "", true},        {"equals", "a=b", true},   {"trailing equals", "a=", true},
        {"only equals", "=", true}, {"newline", "a\nb", true}, {"only newline", "\n", true},
        {"NUL", "a\0b"s, false},
    };
    ASSERT_EQ(nvram::set("good", "1"), 0);
    const std::string before = read_bytes(working_file());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nvram::set(c.key, "value"), -EINVAL);
        EXPECT_EQ(nvram::set(c.key, nullptr), -EINVAL);
        if (c.c_interface) {
            EXPECT_EQ(zemoNvramConfig_set(c.key.c_str(), "value"), -EINVAL);
        }
        EXPECT_EQ(read_bytes(working_file()), before);
    }
}

// ---- Size limit ------------------------------------------------------------

std::size_t entry_size(std::string_view key, std::size_t value_size) {
    return key.size() + 1 + value_size + 1;
}

TEST_F(Store, SetThatLandsExactlyOnTheLimitIsAccepted) {
    ASSERT_EQ(nvram::set("k", "old"), 0);
    const std::size_t room = kLimit - kHeader - entry_size("k", 3) - entry_size("big", 0);
    const std::string fits(room, 'f');
    ASSERT_EQ(nvram::set("big", fits.c_str()), 0);
    EXPECT_EQ(fs::file_size(working_file()), kLimit);
    EXPECT_EQ(value_of("big"), fits);

    // Full: not even an empty value under a one-letter key fits.
    EXPECT_EQ(nvram::set("x", ""), -EMSGSIZE);
    // A new value of the same size replaces the old one instead of adding to it.
    const std::string other(room, 'g');
    EXPECT_EQ(nvram::set("big", other.c_str()), 0);
    EXPECT_EQ(value_of("big"), other);

    // The full store commits and comes back after a restart.
    ASSERT_EQ(nvram::commit(), 0);
    EXPECT_EQ(fs::file_size(copy_file(0)), kLimit - kHeader + kCopyHeader);
    restart();
    EXPECT_EQ(value_of("big"), other);
    EXPECT_EQ(value_of("k"), "old");
}

TEST_F(Store, SetPastTheLimitIsRefusedAndKeepsTheOldValue) {
    ASSERT_EQ(nvram::set("k", "old"), 0);
    const std::string before = read_bytes(working_file());
    const std::size_t room = kLimit - kHeader - entry_size("k", 3) - entry_size("big", 0);
    const std::string one_too_many(room + 1, 'f');
    // Replacing "k" itself: its old entry no longer counts, the new one is a byte too long.
    const std::string k_too_long(kLimit - kHeader - entry_size("k", 0) + 1, 'h');
    const std::string huge(4 * kLimit, 'z');

    EXPECT_EQ(nvram::set("big", one_too_many.c_str()), -EMSGSIZE);
    EXPECT_EQ(nvram::set("k", k_too_long.c_str()), -EMSGSIZE);
    EXPECT_EQ(nvram::set("k", huge.c_str()), -EMSGSIZE);
    EXPECT_EQ(zemoNvramConfig_set("big", one_too_many.c_str()), -EMSGSIZE);
    EXPECT_EQ(read_bytes(working_file()), before);
    EXPECT_EQ(value_of("k"), "old");
    EXPECT_EQ(value_of("big"), std::nullopt);
}

}  // namespace
