// SPDX-License-Identifier: MIT
// The NVRAM store's older single-file layout, which the first commit moves
// to the copy files; a copy whose flush may have failed, written again; and
// the warning of a read that passed over a damaged copy.
#include "shared/errors.h"
#include "store_fixture.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace store_test;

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

}  // namespace
