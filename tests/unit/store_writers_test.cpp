// SPDX-License-Identifier: MIT
// The NVRAM store under writers in many processes at once, with and without
// commits among them, and the temporary files of a change: none stays, and
// one left by a crash is replaced.
#include "store_fixture.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace store_test;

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

}  // namespace
