// SPDX-License-Identifier: MIT
// Damaged NVRAM store files: a damaged working copy, a damaged copy of the
// single-file layout, bit rot in one committed copy or both, and what the
// store says of each, reads past, rewrites or sets aside.
#include "shared/errors.h"
#include "store_fixture.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace store_test;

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

}  // namespace
