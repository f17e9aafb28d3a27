// SPDX-License-Identifier: MIT
// The NVRAM store's working copy and its two committed copies: what a set,
// a commit, a revert and a restart leave in ram/ and flash/, the copy files
// written in turn and in place, and the generation that says which is current.
#include "store_fixture.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace store_test;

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

}  // namespace
