// SPDX-License-Identifier: MIT
// The NVRAM store on the host's folders: values and keys, the size limit, the
// working copy and the two committed copies, damaged files, the single-file
// layout, concurrent writers and the temporary files of a change; and the
// texts of the platform's failures, which name the object that failed (the
// register file, the bus node).
//
// The store finds its folders once per process, so the whole program uses one
// simulated device in a fresh temporary folder; each test starts from empty
// ram/ and flash/ folders.
#include "store/store.h"
#include "chip/bus_errors.h"
#include "platform.h"
#include "shared/errors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The file format, written out here rather than taken from the store so that
// the tests check it independently.
constexpr std::size_t kLimit = 65536;
constexpr std::size_t kHeader = 12;
constexpr std::size_t kCopyHeader = 16;
// Every copy file's size: room for the largest copy.
constexpr std::size_t kCopyFile = kLimit - kHeader + kCopyHeader;

fs::path sim_dir;

class SimulatedDevice : public testing::Environment {
public:
    void SetUp() override {
        std::string dir = (fs::temp_directory_path() / "store-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr) << std::strerror(errno);
        sim_dir = dir;
        ASSERT_EQ(setenv("LM48560_SIM_DIR", dir.c_str(), 1), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(sim_dir, ignored);
    }
};

[[maybe_unused]] const testing::Environment *const simulated_device =
    testing::AddGlobalTestEnvironment(new SimulatedDevice);

fs::path ram() { return sim_dir / "ram"; }
fs::path flash() { return sim_dir / "flash"; }
fs::path working_file() { return ram() / "nvram"; }
fs::path copy_file(int index) { return flash() / ("nvram." + std::to_string(index)); }
// The committed copy of the single-file layout, before the two copies.
fs::path single_file() { return flash() / "nvram"; }

// A device restart: the working copy is lost.
void restart() { fs::remove(working_file()); }

std::string read_bytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The copy that a copy file holds: its header and payload, without the rest
// of the file (a copy file keeps one size, whatever its copy's). A file too
// short for its header's length is returned whole.
std::string record_in(const fs::path &path) {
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

void write_bytes(const fs::path &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ASSERT_FALSE(out.fail()) << path;
}

std::set<std::string> names_in(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

ino_t inode_of(const fs::path &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Plain bitwise CRC-32 (IEEE 802.3, reflected), as zlib computes it.
std::uint32_t crc32_of(std::string_view data) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const char ch : data) {
        crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(ch));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

std::string le32(std::size_t v) {
    std::string out(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFFU);
    }
    return out;
}

// A store file around `payload`, with a correct length and checksum.
std::string framed(std::string_view payload) {
    return "NVR1"s + le32(payload.size()) + le32(crc32_of(payload)) + std::string(payload);
}

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string payload_of(const Entries &entries) {
    std::string payload;
    for (const auto &[key, value] : entries) {
        payload += key + '\0' + value + '\0';
    }
    return payload;
}

std::string store_file(const Entries &entries) { return framed(payload_of(entries)); }

// A committed copy of generation `generation`: its checksum covers the
// generation and the payload.
std::string copy_of(const Entries &entries, std::uint32_t generation) {
    const std::string sealed = le32(generation) + payload_of(entries);
    return "NVR2"s + le32(sealed.size() - 4) + le32(crc32_of(sealed)) + sealed;
}

// A copy file holding `copy`: padded with zeros to its fixed size.
std::string copy_file_of(const std::string &copy) {
    return copy + std::string(kCopyFile - copy.size(), '\0');
}

std::string copy_file_of(const Entries &entries, std::uint32_t generation) {
    return copy_file_of(copy_of(entries, generation));
}

// The value of `key` in the working copy, or nullopt when it has none.
std::optional<std::string> value_of(std::string_view key) {
    const char *value = nullptr;
    const int rc = nvram::get(key, value);
    EXPECT_GE(rc, 0) << "get " << key;
    if (rc != 1) {
        return std::nullopt;
    }
    return std::string(value);
}

Entries entries_of(nvram::Level level) {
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

std::map<std::string, std::string> as_map(const Entries &entries) {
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

// ---- Working and committed copies ------------------------------------------

TEST_F(Store, SetChangesTheWorkingCopyAndCommitMakesItLast) {
    ASSERT_EQ(nvram::set("a", "1"), 0);
    EXPECT_TRUE(fs::exists(working_file()));
    EXPECT_EQ(names_in(flash()), std::set<std::string>{});
    EXPECT_TRUE(entries_of(nvram::Level::committed).empty());

    ASSERT_EQ(nvram::commit(), 0);
    EXPECT_EQ(record_in(copy_file(0)), copy_of({{"a", "1"}}, 1));
    EXPECT_EQ(names_in(flash()), (std::set<std::string>{"nvram.0"}));

    // Uncommitted changes live in the working copy only, and a restart loses them.
    ASSERT_EQ(nvram::set("a", "2"), 0);
    ASSERT_EQ(nvram::set("b", "2"), 0);
    EXPECT_EQ(value_of("a"), "2");
    EXPECT_EQ(entries_of(nvram::Level::committed), (Entries{{"a", "1"}}));
    restart();
    EXPECT_EQ(value_of("a"), "1");
    EXPECT_EQ(value_of("b"), std::nullopt);
    EXPECT_EQ(entries_of(nvram::Level::working), entries_of(nvram::Level::committed));

    // After a restart, a change starts from the committed copy.
    ASSERT_EQ(nvram::set("c", "3"), 0);
    EXPECT_EQ(as_map(entries_of(nvram::Level::working)),
              (std::map<std::string, std::string>{{"a", "1"}, {"c", "3"}}));
    EXPECT_EQ(record_in(copy_file(0)), copy_of({{"a", "1"}}, 1));
    EXPECT_EQ(names_in(flash()), (std::set<std::string>{"nvram.0"}));
}

TEST_F(Store, CommitWithoutWorkingCopyChangesNothing) {
    ASSERT_EQ(nvram::commit(), 0);
    EXPECT_EQ(names_in(flash()), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(working_file()));

    ASSERT_EQ(nvram::set("a", "1"), 0);
    ASSERT_EQ(nvram::commit(), 0);
    restart();
    const std::string committed = record_in(copy_file(0));
    ASSERT_EQ(nvram::commit(), 0);
    EXPECT_EQ(record_in(copy_file(0)), committed);
    EXPECT_EQ(names_in(flash()), (std::set<std::string>{"nvram.0"}));
    EXPECT_FALSE(fs::exists(working_file()));
}

TEST_F(Store, ChangedKeyKeepsItsPlaceAndAnUnchangedOneWritesNothing) {
    ASSERT_EQ(nvram::set("a", "1"), 0);
    ASSERT_EQ(nvram::set("b", "2"), 0);
    ASSERT_EQ(nvram::set("c", "3"), 0);
    ASSERT_EQ(nvram::set("a", "9"), 0);
    EXPECT_EQ(read_bytes(working_file()), store_file({{"a", "9"}, {"b", "2"}, {"c", "3"}}));
    const ino_t inode = inode_of(working_file());
    ASSERT_EQ(nvram::set("b", "2"), 0);
    EXPECT_EQ(inode_of(working_file()), inode);
}

TEST_F(Store, RevertDiscardsUncommittedChanges) {
    ASSERT_EQ(nvram::set("a", "1"), 0);
    ASSERT_EQ(nvram::commit(), 0);
    ASSERT_EQ(nvram::set("a", "2"), 0);
    ASSERT_EQ(nvram::set("b", "3"), 0);
    EXPECT_EQ(nvram::revert(), 0);
    EXPECT_EQ(value_of("a"), "1");
    const char *value = nullptr;
    EXPECT_EQ(nvram::get("b", value), 0);
    EXPECT_EQ(nvram::revert(), 0) << "nothing to discard";
    EXPECT_EQ(record_in(copy_file(0)), copy_of({{"a", "1"}}, 1));
}

// Each commit writes the copy that is not current, in place, with the next
// generation; a commit with nothing new writes nothing.
TEST_F(Store, CommitsTakeTurnsWritingTheOlderCopyInPlace) {
    ASSERT_EQ(nvram::set("a", "1"), 0);
    ASSERT_EQ(nvram::commit(), 0);
    ASSERT_EQ(nvram::set("a", "1"), 0);  // the same value: nothing new
    ASSERT_EQ(nvram::commit(), 0);
    EXPECT_EQ(names_in(flash()), (std::set<std::string>{"nvram.0"}));

    const std::string long_value(300, 'l');
    ASSERT_EQ(nvram::set("a", long_value.c_str()), 0);
    ASSERT_EQ(nvram::commit(), 0);
    EXPECT_EQ(record_in(copy_file(0)), copy_of({{"a", "1"}}, 1));
    EXPECT_EQ(record_in(copy_file(1)), copy_of({{"a", long_value}}, 2));

    const ino_t inode0 = inode_of(copy_file(0));
    const ino_t inode1 = inode_of(copy_file(1));
    ASSERT_EQ(nvram::set("a", "3"), 0);
    ASSERT_EQ(nvram::commit(), 0);
    EXPECT_EQ(record_in(copy_file(0)), copy_of({{"a", "3"}}, 3));
    EXPECT_EQ(record_in(copy_file(1)), copy_of({{"a", long_value}}, 2));

    // A shorter copy over a longer one: the old tail stays and is never read.
    ASSERT_EQ(nvram::set("a", "4"), 0);
    ASSERT_EQ(nvram::commit(), 0);
    const std::string copy1 = read_bytes(copy_file(1));
    const std::string sound = copy_of({{"a", "4"}}, 4);
    EXPECT_EQ(copy1.substr(0, sound.size()), sound);
    EXPECT_EQ(copy1[sound.size()], 'l');  // the longer copy's tail
    // Every copy file keeps one size, so no commit changes a file's size.
    EXPECT_EQ(fs::file_size(copy_file(0)), nvram::max_copy_size);
    EXPECT_EQ(fs::file_size(copy_file(1)), nvram::max_copy_size);
    EXPECT_EQ(inode_of(copy_file(0)), inode0);
    EXPECT_EQ(inode_of(copy_file(1)), inode1);
    restart();
    EXPECT_EQ(entries_of(nvram::Level::working), (Entries{{"a", "4"}}));

    // Nothing new: neither copy changes.
    const std::string copy0 = read_bytes(copy_file(0));
    ASSERT_EQ(nvram::commit(), 0);
    EXPECT_EQ(read_bytes(copy_file(0)), copy0);
    EXPECT_EQ(read_bytes(copy_file(1)), copy1);
}

// The later generation is current, also where the count passes 2^32 - 1.
TEST_F(Store, TheLaterGenerationIsCurrentAcrossTheWrap) {
    struct Case {
        std::uint32_t gen0, gen1;
        int current;
    };
    const std::vector<Case> cases = {
        {1, 2, 1},
        {7, 6, 0},
        {0xFFFFFFFFU, 0, 1},
        {0, 0xFFFFFFFFU, 0},
        {0x7FFFFFFFU, 0x80000000U, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.gen0) + " and " + std::to_string(c.gen1));
        fs::remove(working_file());
        write_bytes(copy_file(0), copy_file_of({{"which", "0"}}, c.gen0));
        write_bytes(copy_file(1), copy_file_of({{"which", "1"}}, c.gen1));
        EXPECT_EQ(value_of("which"), std::to_string(c.current));
        // The next commit writes the other copy with the next generation.
        ASSERT_EQ(nvram::set("which", "new"), 0);
        ASSERT_EQ(nvram::commit(), 0);
        const std::uint32_t next = (c.current == 0 ? c.gen0 : c.gen1) + 1;
        EXPECT_EQ(record_in(copy_file(1 - c.current)), copy_of({{"which", "new"}}, next));
    }
}

// ---- Damaged files ---------------------------------------------------------

struct DamagedFile {
    std::string name;
    std::string bytes;
};

void PrintTo(const DamagedFile &file, std::ostream *os) { *os << file.name; }

std::vector<DamagedFile> damaged_files() {
    const std::string good = store_file({{"alpha", "1"}, {"beta", "two"}});
    auto flipped = [&good](std::size_t at) {
        std::string f = good;
        f[at] = static_cast<char>(f[at] ^ 0x01);
        return f;
    };
    std::string zero_length = good;
    zero_length.replace(4, 4, le32(0));
    return {
        {"FlippedPayloadByte", flipped(kHeader + 2)},
        {"FlippedChecksumByte", flipped(9)},
        {"FlippedLengthByte", flipped(4)},
        {"FlippedMagicByte", flipped(0)},
        {"LengthFieldZero", zero_length},
        {"EmptyFile", ""},
        {"HeaderCutShort", good.substr(0, kHeader - 1)},
        {"AllZerosHeader", std::string(kHeader, '\0')},
        {"AllZerosBlock", std::string(4096, '\0')},
        {"TruncatedByOneByte", good.substr(0, good.size() - 1)},
        {"OneByteAppended", good + '\0'},
        {"LastValueWithoutNul", framed("alpha\0"
                                       "1\0"
                                       "beta\0"
                                       "two"s)},
        {"KeyWithoutValue", framed("alpha\0"s)},
        {"EmptyKey", framed("\0value\0"s)},
        {"KeyHoldingEquals", framed("a=b\0value\0"s)},
        {"KeyHoldingNewline", framed("a\nb\0value\0"s)},
        {"DuplicateKey", store_file({{"alpha", "1"}, {"beta", "two"}, {"alpha", "3"}})},
        {"OverTheSizeLimit", store_file({{"k", std::string(kLimit - kHeader - 2, 'v')}})},
        {"CommittedCopyFormat", copy_of({{"alpha", "1"}}, 1)},
    };
}

class DamagedStore : public Store, public testing::WithParamInterface<DamagedFile> {};

TEST_P(DamagedStore, DecodeRefusesIt) {
    const std::string &bytes = GetParam().bytes;
    std::span<const char> payload;
    EXPECT_EQ(nvram::decode(std::span<const char>(bytes.data(), bytes.size()), payload),
              nvram::damaged);
}

TEST_P(DamagedStore, DamagedWorkingCopyFailsEveryCallAndStaysAsItIs) {
    const std::string committed = copy_of({{"alpha", "0"}}, 1);
    write_bytes(copy_file(0), copy_file_of(committed));
    ASSERT_EQ(value_of("alpha"), "0");  // the good committed copy reads
    write_bytes(working_file(), GetParam().bytes);

    const char *value = nullptr;
    EXPECT_EQ(nvram::get("alpha", value), nvram::damaged);
    EXPECT_EQ(platform::describe(nvram::damaged),
              "the NVRAM store file " + working_file().string() +
                  " is damaged ('nvram revert' starts again from the committed copy)");
    errno = 0;
    EXPECT_EQ(zemoNvramConfig_get("alpha"), nullptr);
    EXPECT_EQ(errno, -NVRAM_STORE_DAMAGED);
    EXPECT_EQ(nvram::set("alpha", "9"), nvram::damaged);
    EXPECT_EQ(nvram::set("alpha", nullptr), nvram::damaged);
    EXPECT_EQ(zemoNvramConfig_set("gamma", "3"), NVRAM_STORE_DAMAGED);
    EXPECT_EQ(nvram::commit(), nvram::damaged);

    EXPECT_EQ(read_bytes(working_file()), GetParam().bytes);
    EXPECT_EQ(record_in(copy_file(0)), committed);
    EXPECT_EQ(names_in(ram()), (std::set<std::string>{".lock", "nvram"}));
    EXPECT_EQ(names_in(flash()), (std::set<std::string>{"nvram.0"}));

    // Reverting goes back to the sound committed copy.
    EXPECT_EQ(nvram::revert(), 0);
    EXPECT_EQ(value_of("alpha"), "0");
    EXPECT_EQ(record_in(copy_file(0)), committed);
    EXPECT_FALSE(fs::exists(working_file()));
}

// A damaged committed copy of the single-file layout, with no sound copy
// beside it, fails every call and stays; revert sets it aside, never deletes
// it, and the store starts empty and usable again.
TEST_P(DamagedStore, DamagedSingleFileCopyIsReportedAndSetAside) {
    write_bytes(single_file(), GetParam().bytes);
    const char *value = nullptr;
    EXPECT_EQ(nvram::get("alpha", value), nvram::damaged);
    EXPECT_EQ(nvram::set("alpha", "9"), nvram::damaged);
    EXPECT_EQ(nvram::commit(), nvram::damaged);  // nothing to commit, but the damage is reported
    EXPECT_EQ(read_bytes(single_file()), GetParam().bytes);
    EXPECT_EQ(names_in(flash()), (std::set<std::string>{"nvram"}));
    EXPECT_FALSE(fs::exists(working_file()));

    write_bytes(working_file(), store_file({{"alpha", "1"}}));
    EXPECT_EQ(nvram::revert(), 1);
    EXPECT_EQ(nvram::set_aside(), single_file().string() + " as nvram.damaged");
    EXPECT_EQ(read_bytes(flash() / "nvram.damaged"), GetParam().bytes);
    EXPECT_FALSE(fs::exists(working_file()));
    EXPECT_EQ(nvram::get("alpha", value), 0);
    EXPECT_EQ(nvram::set("beta", "2"), 0);
    EXPECT_EQ(nvram::commit(), 0);
    EXPECT_EQ(record_in(copy_file(0)), copy_of({{"beta", "2"}}, 1));
    EXPECT_EQ(names_in(flash()), (std::set<std::string>{"nvram.0", "nvram.damaged"}));
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedStore, testing::ValuesIn(damaged_files()),
                         [](const testing::TestParamInfo<DamagedFile> &row) {
                             return row.param.name;
                         });

// Bit rot in one committed copy file (`good`, whose copy takes its first
// `copy_size` bytes): each part of the copy, the whole file cut or grown,
// and a copy that holds a key twice under a sound checksum.
std::vector<DamagedFile> damaged_copies(const std::string &good, std::size_t copy_size) {
    auto flipped = [&good](std::size_t at) {
        std::string f = good;
        f[at] = static_cast<char>(f[at] ^ 0x10);
        return f;
    };
    std::uint32_t generation = 0;
    for (int i = 3; i >= 0; --i) {
        generation =
            (generation << 8) | static_cast<unsigned char>(good[12 + static_cast<std::size_t>(i)]);
    }
    return {
        {"Magic", flipped(1)},
        {"Length", flipped(4)},
        {"Checksum", flipped(10)},
        {"Generation", flipped(12)},
        {"Payload", flipped(kCopyHeader + 1)},
        {"LastPayloadByte", flipped(copy_size - 1)},
        {"CutShort", good.substr(0, good.size() - 1)},
        {"CopyOnly", good.substr(0, copy_size)},
        {"HeaderOnly", good.substr(0, kCopyHeader)},
        {"Emptied", ""},
        {"Grown", good + '\0'},
        {"Zeroed", std::string(good.size(), '\0')},
        {"DuplicateKey", copy_file_of({{"a", "1"}, {"a", "1"}}, generation)},
    };
}

class DamagedCopy : public Store, public testing::WithParamInterface<std::string> {
protected:
    // Two commits after an empty start: nvram.0 holds {a=1} (generation 1),
    // nvram.1 {a=1, b=2} (generation 2, current). Then a restart.
    void SetUp() override {
        Store::SetUp();
        ASSERT_EQ(nvram::set("a", "1"), 0);
        ASSERT_EQ(nvram::commit(), 0);
        ASSERT_EQ(nvram::set("b", "2"), 0);
        ASSERT_EQ(nvram::commit(), 0);
        restart();
        older = record_in(copy_file(0));
        newer = record_in(copy_file(1));
        ASSERT_EQ(older, copy_of({{"a", "1"}}, 1));
        ASSERT_EQ(newer, copy_of({{"a", "1"}, {"b", "2"}}, 2));
    }
    // Copy file `index` as SetUp left it, damaged as the test's parameter says.
    DamagedFile damage(int index) const {
        const std::string &copy = index == 0 ? older : newer;
        for (DamagedFile &d : damaged_copies(copy_file_of(copy), copy.size())) {
            if (d.name == GetParam()) {
                return d;
            }
        }
        ADD_FAILURE() << "no damage " << GetParam();
        return {};
    }
    std::string older, newer;
};

TEST_P(DamagedCopy, TheOtherCopyIsReadAndTheNextCommitRewritesIt) {
    struct Case {
        int damaged;
        Entries read;  // what the store then holds: the newer copy loses the last commit
    };
    for (const Case &c : {Case{1, {{"a", "1"}}}, Case{0, {{"a", "1"}, {"b", "2"}}}}) {
        SCOPED_TRACE("nvram." + std::to_string(c.damaged));
        write_bytes(copy_file(0), copy_file_of(older));
        write_bytes(copy_file(1), copy_file_of(newer));
        const std::string bad = damage(c.damaged).bytes;
        write_bytes(copy_file(c.damaged), bad);

        EXPECT_EQ(entries_of(nvram::Level::committed), c.read);
        EXPECT_EQ(entries_of(nvram::Level::working), c.read);
        EXPECT_EQ(read_bytes(copy_file(c.damaged)), bad) << "a read writes nothing";

        // A commit without a working copy rewrites the damaged copy: the
        // store's contents again, a generation later.
        ASSERT_EQ(nvram::commit(), 0);
        const std::uint32_t generation = c.damaged == 0 ? 3 : 2;
        EXPECT_EQ(record_in(copy_file(c.damaged)), copy_of(c.read, generation));
        EXPECT_EQ(fs::file_size(copy_file(c.damaged)), kCopyFile);
        EXPECT_EQ(record_in(copy_file(1 - c.damaged)), c.damaged == 0 ? newer : older);
        EXPECT_EQ(entries_of(nvram::Level::committed), c.read);
        EXPECT_FALSE(fs::exists(working_file()));
    }
}

TEST_P(DamagedCopy, BothDamagedFailUntilRevertSetsThemAside) {
    const DamagedFile bad0 = damage(0);
    const DamagedFile bad1 = damage(1);
    for (const std::string suffix : {".damaged", ".damaged.2"}) {
        SCOPED_TRACE(suffix);
        write_bytes(copy_file(0), bad0.bytes);
        write_bytes(copy_file(1), bad1.bytes);
        const char *value = nullptr;
        EXPECT_EQ(nvram::get("a", value), nvram::damaged);
        EXPECT_EQ(platform::describe(nvram::damaged),
                  "the NVRAM store's committed copies " + copy_file(0).string() + " and " +
                      copy_file(1).string() +
                      " are damaged ('nvram revert' sets them aside and starts the store empty)");
        errno = 0;
        EXPECT_EQ(zemoNvramConfig_get("a"), nullptr);
        EXPECT_EQ(errno, -NVRAM_STORE_DAMAGED);
        EXPECT_EQ(nvram::set("c", "3"), nvram::damaged);
        EXPECT_EQ(nvram::commit(), nvram::damaged);
        EXPECT_EQ(read_bytes(copy_file(0)), bad0.bytes);
        EXPECT_EQ(read_bytes(copy_file(1)), bad1.bytes);

        // A sound working copy still commits over them...
        write_bytes(working_file(), store_file({{"w", "1"}}));
        EXPECT_EQ(nvram::commit(), 0);
        EXPECT_EQ(record_in(copy_file(0)), copy_of({{"w", "1"}}, 1));
        write_bytes(copy_file(0), bad0.bytes);

        // ...but with both damaged again, revert sets both aside, writes over
        // nothing, and starts empty.
        EXPECT_EQ(nvram::revert(), 2);
        EXPECT_EQ(nvram::set_aside(), copy_file(0).string() + " as nvram.0" + suffix + ", " +
                                          copy_file(1).string() + " as nvram.1" + suffix);
        EXPECT_EQ(read_bytes(flash() / ("nvram.0" + suffix)), bad0.bytes);
        EXPECT_EQ(read_bytes(flash() / ("nvram.1" + suffix)), bad1.bytes);
        EXPECT_FALSE(fs::exists(working_file()));
        EXPECT_TRUE(entries_of(nvram::Level::working).empty());
        ASSERT_EQ(nvram::set("a", "1"), 0);
        ASSERT_EQ(nvram::commit(), 0);
        ASSERT_EQ(nvram::set("b", "2"), 0);
        ASSERT_EQ(nvram::commit(), 0);
        restart();
        EXPECT_EQ(record_in(copy_file(1)), newer);
    }
    EXPECT_EQ(read_bytes(flash() / "nvram.0.damaged"), bad0.bytes) << "never written over";
    EXPECT_EQ(names_in(flash()),
              (std::set<std::string>{"nvram.0", "nvram.1", "nvram.0.damaged", "nvram.1.damaged",
                                     "nvram.0.damaged.2", "nvram.1.damaged.2"}));
}

INSTANTIATE_TEST_SUITE_P(Parts, DamagedCopy,
                         testing::Values("Magic", "Length", "Checksum", "Generation", "Payload",
                                         "LastPayloadByte", "CutShort", "CopyOnly", "HeaderOnly",
                                         "Emptied", "Grown", "Zeroed", "DuplicateKey"));

TEST_F(Store, DecodeCopyReadsTheGenerationAndIgnoresAStaleTail) {
    const std::string copy = copy_of({{"k", "v"}}, 0x01020304U);
    for (const std::string &file :
         {copy_file_of(copy), copy_file_of(copy + "stale tail\0"s), copy_file_of(copy + "NVR2")}) {
        std::span<const char> payload;
        std::uint32_t generation = 0;
        ASSERT_EQ(nvram::decode_copy(std::span<const char>(file.data(), file.size()), payload,
                                     generation),
                  0);
        EXPECT_EQ(generation, 0x01020304U);
        EXPECT_EQ(std::string(payload.data(), payload.size()), "k\0v\0"s);
    }
    // A file of any other size is damaged, its copy sound or not; so is a
    // length past the file's end.
    std::string longer = copy_file_of(copy);
    longer.replace(4, 4, le32(kCopyFile));
    for (const std::string &file :
         {copy, copy_file_of(copy) + '\0', copy_file_of(copy).substr(1), longer}) {
        std::span<const char> payload;
        std::uint32_t generation = 0;
        EXPECT_EQ(nvram::decode_copy(std::span<const char>(file.data(), file.size()), payload,
                                     generation),
                  nvram::damaged)
            << file.size() << " bytes";
    }
}

// ---- The single-file layout ------------------------------------------------

// A store committed before the two copies (flash/nvram) reads as it is; the
// first commit, with or without a working copy, moves it to nvram.0.
TEST_F(Store, TheSingleFileLayoutIsReadAndMovedByTheFirstCommit) {
    const Entries old_entries = {{"a", "1"}, {"b", "2"}};
    for (const bool working : {false, true}) {
        SCOPED_TRACE(working ? "with a working copy" : "after a restart");
        SetUp();
        write_bytes(single_file(), store_file(old_entries));
        write_bytes(flash() / ".nvram.tmp", "a leftover");
        EXPECT_EQ(entries_of(nvram::Level::committed), old_entries);
        EXPECT_EQ(value_of("b"), "2");
        Entries expected = old_entries;
        if (working) {
            ASSERT_EQ(nvram::set("c", "3"), 0);
            expected.emplace_back("c", "3");
        }
        ASSERT_EQ(nvram::commit(), 0);
        EXPECT_EQ(record_in(copy_file(0)), copy_of(expected, 1));
        EXPECT_EQ(names_in(flash()), (std::set<std::string>{"nvram.0"}));
        restart();
        EXPECT_EQ(entries_of(nvram::Level::working), expected);
    }
}

// Any commit over the single-file layout moves it, one that only removes
// keys or leaves nothing included: the removed keys must not come back.
TEST_F(Store, ACommitThatOnlyRemovesKeysMovesTheSingleFileLayoutToo) {
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "nothing left" : "one key left");
        SetUp();
        write_bytes(single_file(), store_file({{"k", "old"}, {"j", "1"}}));
        ASSERT_EQ(nvram::set("k", nullptr), 0);
        if (empty) {
            ASSERT_EQ(nvram::set("j", nullptr), 0);
        }
        ASSERT_EQ(nvram::commit(), 0);
        EXPECT_EQ(names_in(flash()), (std::set<std::string>{"nvram.0"}));
        restart();
        EXPECT_EQ(value_of("k"), std::nullopt);
        EXPECT_EQ(value_of("j"), empty ? std::nullopt : std::optional<std::string>("1"));
    }
}

// Beside a copy file, sound or damaged, the single-file layout's copy is
// never read: it is older than any copy. A commit removes it; a removal that
// fails is reported, and every commit tries again while it is there.
TEST_F(Store, TheSingleFileLayoutIsNeverReadBesideACopyFile) {
    ASSERT_EQ(nvram::set("a", "new"), 0);
    ASSERT_EQ(nvram::commit(), 0);
    restart();
    write_bytes(single_file(), store_file({{"a", "old"}, {"gone", "1"}}));
    EXPECT_EQ(entries_of(nvram::Level::working), (Entries{{"a", "new"}}));

    // The single file as a folder that cannot be removed with unlink().
    fs::remove(single_file());
    fs::create_directories(single_file() / "inside");
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(nvram::commit(), -EISDIR);
        EXPECT_EQ(platform::describe(-EISDIR),
                  single_file().string() +
                      ": the commit is done, but this older copy of the single-file layout "
                      "cannot be removed: " +
                      std::strerror(EISDIR) + " (every commit tries again)");
    }
    fs::remove_all(single_file());
    write_bytes(single_file(), store_file({{"a", "old"}}));
    ASSERT_EQ(nvram::commit(), 0);
    EXPECT_EQ(names_in(flash()), (std::set<std::string>{"nvram.0"}));

    // Both copies damaged: the store is damaged, whatever lies beside them,
    // and the message names every file that revert sets aside.
    ASSERT_EQ(nvram::set("a", "newer"), 0);
    ASSERT_EQ(nvram::commit(), 0);
    restart();
    write_bytes(single_file(), store_file({{"a", "old"}}));
    write_bytes(copy_file(0), "damaged");
    write_bytes(copy_file(1), "damaged too");
    const char *value = nullptr;
    EXPECT_EQ(nvram::get("a", value), nvram::damaged);
    EXPECT_EQ(platform::describe(nvram::damaged),
              "the NVRAM store's committed copies " + copy_file(0).string() + " and " +
                  copy_file(1).string() +
                  " are damaged ('nvram revert' sets them aside, and the "
                  "older " +
                  single_file().string() + " beside them, and starts the store empty)");
    fs::remove(copy_file(1));
    EXPECT_EQ(nvram::get("a", value), nvram::damaged);
    EXPECT_EQ(platform::describe(nvram::damaged),
              "the NVRAM store file " + copy_file(0).string() +
                  " is damaged ('nvram revert' sets it aside, and the older " +
                  single_file().string() + " beside it, and starts the store empty)");
    EXPECT_EQ(nvram::revert(), 2);
    EXPECT_EQ(nvram::set_aside(), copy_file(0).string() + " as nvram.0.damaged, " +
                                      single_file().string() + " as nvram.old");
    EXPECT_TRUE(entries_of(nvram::Level::working).empty()) << "the old settings stay aside";
}

// A mark in the ram folder says that a commit's copy may not be on disk (its
// flush failed, or the commit was cut off before it): the next commit writes
// that copy again, even with nothing new, and only then clears the mark.
TEST_F(Store, ACopyLeftUnflushedIsWrittenAgain) {
    ASSERT_EQ(nvram::set("a", "1"), 0);
    ASSERT_EQ(nvram::commit(), 0);
    ASSERT_EQ(nvram::set("a", "2"), 0);
    ASSERT_EQ(nvram::commit(), 0);
    EXPECT_EQ(names_in(ram()), (std::set<std::string>{".lock", "nvram"}));
    const std::string older = read_bytes(copy_file(0));
    for (const bool working : {true, false}) {
        SCOPED_TRACE(working ? "with a working copy" : "after a restart");
        if (!working) {
            restart();
        }
        write_bytes(ram() / ".unflushed.1", "");
        const std::string before = record_in(copy_file(1));
        ASSERT_EQ(nvram::commit(), 0);
        // Written again in place, a generation later; the older copy, the
        // last one known to be on disk, untouched.
        EXPECT_NE(record_in(copy_file(1)), before);
        EXPECT_EQ(entries_of(nvram::Level::committed), (Entries{{"a", "2"}}));
        EXPECT_EQ(read_bytes(copy_file(0)), older);
        EXPECT_FALSE(fs::exists(ram() / ".unflushed.1"));
    }
    EXPECT_EQ(record_in(copy_file(1)), copy_of({{"a", "2"}}, 4));
}

// The store's warning goes to the program's handler, once a process, and
// only when a read had to pass over the copy it would have taken.
std::vector<std::string> warnings;
void keep_warning(const char *text) { warnings.emplace_back(text); }

TEST_F(Store, TheWarningGoesToTheProgramsHandler) {
    ASSERT_EQ(nvram::set("a", "1"), 0);
    ASSERT_EQ(nvram::commit(), 0);
    ASSERT_EQ(nvram::set("a", "2"), 0);
    ASSERT_EQ(nvram::commit(), 0);
    restart();
    std::string damaged = read_bytes(copy_file(1));
    damaged[kCopyHeader] = 'X';
    write_bytes(copy_file(1), damaged);
    zemoNvramConfig_on_warning(keep_warning);
    EXPECT_EQ(value_of("a"), "1");
    EXPECT_EQ(value_of("a"), "1");
    zemoNvramConfig_on_warning(nullptr);
    EXPECT_EQ(warnings,
              std::vector<std::string>{"the NVRAM store's committed copy " + copy_file(1).string() +
                                       " is damaged: read " + copy_file(0).string() +
                                       " instead (the last commit may be lost; the "
                                       "next commit rewrites the damaged copy)"});
}

// ---- Concurrent writers ----------------------------------------------------

constexpr int kWriters = 50;

std::map<std::string, std::string> writer_entries() {
    std::map<std::string, std::string> entries;
    for (int i = 0; i < kWriters; ++i) {
        entries.emplace("writer-" + std::to_string(i), "value of writer " + std::to_string(i));
    }
    return entries;
}

// Starts the writers, which wait at a gate and then each set their own key at
// once; with `commits`, every fifth also commits. Returns when all have ended.
void run_writers(bool commits) {
    const auto entries = writer_entries();
    const std::vector<std::pair<std::string, std::string>> work(entries.begin(), entries.end());
    int gate[2] = {-1, -1};
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (std::size_t i = 0; i < work.size(); ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            char byte = 0;
            while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            int rc = nvram::set(work[i].first, work[i].second.c_str());
            if (rc == 0 && commits && i % 5 == 0) {
                rc = nvram::commit();
            }
            _exit(-rc);
        }
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            break;
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // opens the gate
    for (const pid_t pid : children) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(status)) << "writer " << pid;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "writer " << pid << " failed with this errno";
    }
}

TEST_F(Store, ConcurrentWritersLoseNothing) {
    ASSERT_EQ(nvram::set("before", "1"), 0);
    run_writers(false);
    auto expected = writer_entries();
    expected.emplace("before", "1");
    EXPECT_EQ(as_map(entries_of(nvram::Level::working)), expected);
    EXPECT_EQ(names_in(ram()), (std::set<std::string>{".lock", "nvram"}));
}

TEST_F(Store, ConcurrentWritersAndCommitsLoseNothing) {
    run_writers(true);
    ASSERT_EQ(nvram::commit(), 0);
    EXPECT_EQ(as_map(entries_of(nvram::Level::committed)), writer_entries());
    EXPECT_EQ(names_in(ram()), (std::set<std::string>{".lock", "nvram"}));
    // One copy or both, as the commits fell between the sets (under an
    // emulator all sets may come before the first commit): no other file.
    std::set<std::string> flash_names = names_in(flash());
    EXPECT_EQ(flash_names.count("nvram.0"), 1U);
    flash_names.erase("nvram.0");
    flash_names.erase("nvram.1");
    EXPECT_TRUE(flash_names.empty()) << *flash_names.begin();
}

// ---- Temporary files -------------------------------------------------------

TEST_F(Store, NoTemporaryFileStays) {
    ASSERT_EQ(nvram::set("a", "1"), 0);
    ASSERT_EQ(nvram::set("b", "2"), 0);
    ASSERT_EQ(nvram::set("a", nullptr), 0);
    ASSERT_EQ(nvram::commit(), 0);
    ASSERT_EQ(nvram::set("b", std::string(kLimit, 'x').c_str()), -EMSGSIZE);
    ASSERT_EQ(nvram::commit(), 0);
    EXPECT_EQ(names_in(ram()), (std::set<std::string>{".lock", "nvram"}));
    EXPECT_EQ(names_in(flash()), (std::set<std::string>{"nvram.0"}));
}

TEST_F(Store, TemporaryFileLeftByACrashIsReplaced) {
    // Longer than anything written below: left in place, its tail would show.
    const std::string leftover = store_file({{"stale", std::string(1000, 's')}});
    write_bytes(ram() / ".nvram.tmp", leftover);
    write_bytes(flash() / ".nvram.tmp", leftover);

    ASSERT_EQ(nvram::set("a", "1"), 0);
    EXPECT_EQ(read_bytes(working_file()), store_file({{"a", "1"}}));
    EXPECT_EQ(names_in(ram()), (std::set<std::string>{".lock", "nvram"}));

    ASSERT_EQ(nvram::commit(), 0);
    EXPECT_EQ(record_in(copy_file(0)), copy_of({{"a", "1"}}, 1));
    EXPECT_EQ(names_in(flash()), (std::set<std::string>{"nvram.0"}));
}

// ---- Failure texts ---------------------------------------------------------

// describe() names the object that failed only for the failure the platform
// noted, and only until the next platform call.
TEST_F(Store, AFailureIsDescribedWithItsObjectAndNeverLater) {
    const std::string regs = (ram() / "lm48560-regs").string();
    fs::create_directories(regs);  // the register file, a folder
    ASSERT_EQ(i2cset_lm48560(2, 0x1F), -EISDIR);
    EXPECT_EQ(platform::describe(-EISDIR),
              regs + ": cannot open the register file: " + std::strerror(EISDIR));
    EXPECT_STREQ(platform::describe(-EIO), std::strerror(EIO));

    // A store call that fails notes its own file.
    fs::create_directories(working_file());
    const char *value = nullptr;
    ASSERT_EQ(nvram::get("k", value), -EINVAL);
    EXPECT_EQ(platform::describe(-EINVAL),
              working_file().string() + " is not a regular file: the store refuses it");

    // A failure, then a platform call that succeeds: the note is gone.
    ASSERT_EQ(i2cset_lm48560(2, 0x1F), -EISDIR);
    fs::remove(working_file());
    ASSERT_EQ(nvram::get("k", value), 0);
    EXPECT_STREQ(platform::describe(-EISDIR), std::strerror(EISDIR));
}

// A register file longer than the registers is damaged, and it is the
// register file that the text names, not a store file.
TEST_F(Store, ADamagedRegisterFileIsNamedAsSuch) {
    const std::string regs = (ram() / "lm48560-regs").string();
    write_bytes(regs, "\x01\x02\x03\x04\x05");
    ASSERT_EQ(i2cget_lm48560(2), -EUCLEAN);
    EXPECT_EQ(platform::describe(-EUCLEAN),
              regs + ": the register file is damaged: 5 bytes, more than the 4 registers");
    EXPECT_EQ(i2cset_lm48560(2, 1), -EUCLEAN);
    EXPECT_EQ(read_bytes(regs), "\x01\x02\x03\x04\x05");
    // A missing register file is the chip at power-up.
    fs::remove(regs);
    EXPECT_EQ(i2cget_lm48560(3), 0);
}

TEST_F(Store, TheSizeLimitInItsTextIsTheStoresOwn) {
    ASSERT_EQ(nvram::set("k", std::string(kLimit, 'x').c_str()), -EMSGSIZE);
    EXPECT_EQ(platform::describe(-EMSGSIZE),
              "the NVRAM store would pass its size limit of " + std::to_string(kLimit) + " bytes");
}

// What each step of reaching the chip on an i2c-dev bus says, with the status
// the platform call gives back.
TEST(BusFailureTexts, NameTheNodeTheAddressAndTheStep) {
    using platform::BusStep;
    struct Case {
        BusStep step;
        int err;
        int status;
        std::string text;
    };
    const std::string busy = std::strerror(EBUSY);
    const std::string denied =
        " (run as root, or give the user the node: a udev rule such as "
        "SUBSYSTEM==\"i2c-dev\", GROUP=\"i2c\", MODE=\"0660\" and the user in group i2c)";
    auto silent = [](const char *step, int err) {
        return "nothing answers at 0x58 on /dev/i2c-0 ("s + step +
               " register 2: " + std::strerror(err) +
               "): check the chip's address (LM48560_I2C_ADDR) with 'i2cdetect -y 0'";
    };
    const std::vector<Case> cases = {
        // A missing node and one the user may not open say what to do.
        {BusStep::open, ENOENT, -ENOENT,
         "/dev/i2c-0: cannot open the bus node: "s + std::strerror(ENOENT) +
             " (load the bus nodes with 'modprobe i2c-dev', or set LM48560_I2C_BUS to the bus: "
             "ls /dev/i2c-*)"},
        {BusStep::open, EACCES, -EACCES,
         "/dev/i2c-0: cannot open the bus node: "s + std::strerror(EACCES) + denied},
        {BusStep::open, EPERM, -EPERM,
         "/dev/i2c-0: cannot open the bus node: "s + std::strerror(EPERM) + denied},
        {BusStep::open, EISDIR, -EISDIR,
         "/dev/i2c-0: cannot open the bus node: "s + std::strerror(EISDIR)},
        // The same for a node that is no adapter, on a kernel (ENOTTY) and
        // under an emulator that passes no i2c-dev request on (ENOSYS).
        {BusStep::functions, ENOTTY, -ENOTTY, "/dev/i2c-0 is no I2C adapter"},
        {BusStep::functions, ENOSYS, -ENOTTY, "/dev/i2c-0 is no I2C adapter"},
        {BusStep::functions, EIO, -EIO,
         "/dev/i2c-0: cannot ask the adapter for its functions: "s + std::strerror(EIO)},
        {BusStep::select, EBUSY, -EBUSY,
         "/dev/i2c-0: cannot select address 0x58: " + busy +
             " (a kernel driver holds the chip at that address)"},
        {BusStep::select, EINVAL, -EINVAL,
         "/dev/i2c-0: cannot select address 0x58: "s + std::strerror(EINVAL)},
        // A chip that does not answer, in each adapter's words.
        {BusStep::read, ENXIO, -ENXIO, silent("reading", ENXIO)},
        {BusStep::write, EREMOTEIO, -EREMOTEIO, silent("writing", EREMOTEIO)},
        {BusStep::read, ENODEV, -ENODEV, silent("reading", ENODEV)},
        {BusStep::write, ETIMEDOUT, -ETIMEDOUT, silent("writing", ETIMEDOUT)},
        // Any other failure of a transfer.
        {BusStep::read, EIO, -EIO,
         "/dev/i2c-0 at 0x58: transfer from register 2 failed: "s + std::strerror(EIO)},
        {BusStep::write, EAGAIN, -EAGAIN,
         "/dev/i2c-0 at 0x58: transfer to register 2 failed: "s + std::strerror(EAGAIN)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        platform::clear_failure();
        EXPECT_EQ(platform::note_bus_failure(c.step, c.err, "/dev/i2c-0", 0x58, 2), c.status);
        EXPECT_EQ(platform::describe(c.status), c.text);
    }
    EXPECT_EQ(platform::note_no_byte_data("/dev/i2c-3"), -EOPNOTSUPP);
    EXPECT_EQ(platform::describe(-EOPNOTSUPP),
              "/dev/i2c-3 does not support SMBus byte-data transfers"s);
    EXPECT_EQ(platform::note_bad_address("0x78"), -EINVAL);
    EXPECT_EQ(platform::describe(-EINVAL),
              "invalid chip address \"0x78\": LM48560_I2C_ADDR takes a 7-bit address from 0x03 "
              "to 0x77"s);
}

}  // namespace
