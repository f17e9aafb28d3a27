// SPDX-License-Identifier: MIT
// The descriptors the platform keeps for the process's life (the chip's lock
// file): opened once whatever the threads, never on 0 to 2, close-on-exec.
#include "platform.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// How many of the process's descriptors name `path`.
int opened(const std::string &path) {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    for (const dirent *e = readdir(dir); e != nullptr; e = readdir(dir)) {
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[PATH_MAX] = {};
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        count += n > 0 && path == target ? 1 : 0;
    }
    closedir(dir);
    return count;
}

// Each test runs in a child of its own, so that the process's kept
// descriptor starts unopened.
class KeptDescriptors : public testing::Test {
protected:
    void SetUp() override {
        dir = testing::TempDir() + "descriptorsXXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr) << std::strerror(errno);
        ASSERT_EQ(setenv("LM48560_SIM_DIR", dir.c_str(), 1), 0);
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Runs `body` in a child; its exit status, 0 when every check held.
    template <typename Body>
    static int in_child(Body body) {
        const pid_t pid = fork();
        if (pid == 0) {
            _exit(body());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string dir;
};

TEST_F(KeptDescriptors, TheLockFileNeverLandsOnAStandardDescriptor) {
    const int status = in_child([] {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        const int fd = lm48560_chip_lock_file();
        if (fd <= STDERR_FILENO) {
            return 1;
        }
        if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
            return 2;
        }
        // 0 to 2 stay closed: nothing of the platform's sits there.
        for (int std_fd = STDIN_FILENO; std_fd <= STDERR_FILENO; ++std_fd) {
            if (fcntl(std_fd, F_GETFD) != -1 || errno != EBADF) {
                return 3;
            }
        }
        return lm48560_chip_lock_file() == fd ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(KeptDescriptors, ThreadsOfAFirstUseOpenTheLockFileOnce) {
    const std::string path = dir + "/ram/lm48560.lock";
    const int status = in_child([&path] {
        constexpr int threads = 8;
        std::vector<int> got(threads, -1);
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back(
                [&got, i] { got[static_cast<std::size_t>(i)] = lm48560_chip_lock_file(); });
        }
        for (std::thread &t : pool) {
            t.join();
        }
        for (const int fd : got) {
            if (fd < 0 || fd != got[0]) {
                return 1;
            }
        }
        return opened(path) == 1 ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
