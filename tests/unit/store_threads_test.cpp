// SPDX-License-Identifier: MIT
// The store's C calls from the threads of one program: each thread sets its
// own key and reads it back, while another process commits over and over and
// another thread switches the siren. No read may fail or report damage, and
// each read-back is the value just set.
#include "lm48560_api.h"
#include "platform.h"
#include "store/store.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// One simulated device for the program: the platform finds its folders once
// a process, and a run under a checker (helgrind) runs every test in one.
class SimulatedDevice : public testing::Environment {
public:
    void SetUp() override {
        dir = testing::TempDir() + "store-threadsXXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr) << std::strerror(errno);
        ASSERT_EQ(setenv("LM48560_SIM_DIR", dir.c_str(), 1), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

private:
    std::string dir;
};

[[maybe_unused]] const testing::Environment *const simulated_device =
    testing::AddGlobalTestEnvironment(new SimulatedDevice);

// The rounds of each thread (LM48560_STRESS_ROUNDS for a longer run).
int rounds() {
    const char *env = std::getenv("LM48560_STRESS_ROUNDS");
    const int n = env != nullptr ? std::atoi(env) : 0;
    return n > 0 ? n * 20 : 200;
}

TEST(StoreThreads, EachThreadReadsBackItsOwnKeyBesideCommitsAndTheSiren) {
    ASSERT_EQ(zemoNvramConfig_set("siren_duration", "0"), 0);
    ASSERT_EQ(nvram::commit(), 0);

    // Another process commits until it is told to stop.
    const pid_t committer = fork();
    ASSERT_GE(committer, 0);
    if (committer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // not past the test, however it ends
        for (;;) {
            (void)nvram::commit();
        }
    }

    constexpr int threads = 8;
    const int n = rounds();
    std::vector<std::string> wrong(threads);
    std::atomic<bool> done{false};
    std::thread siren([&done] {
        for (int i = 0; !done.load(); ++i) {
            (void)(i % 2 == 0 ? lm48560_set_signal_on(0) : lm48560_set_signal_off(0));
        }
    });
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, n, &wrong] {
            const std::string key = "thread_" + std::to_string(t);
            for (int r = 0; r < n && wrong[static_cast<std::size_t>(t)].empty(); ++r) {
                const std::string value = std::to_string(t) + "-" + std::to_string(r);
                const int rc = zemoNvramConfig_set(key.c_str(), value.c_str());
                errno = 0;
                const char *got = zemoNvramConfig_get(key.c_str());
                const int err = errno;
                if (rc != 0 || got == nullptr || value != got) {
                    wrong[static_cast<std::size_t>(t)] = key + " round " + std::to_string(r) +
                                                         ": set " + std::to_string(rc) + ", read " +
                                                         (got != nullptr ? got : "NULL") +
                                                         " (errno " + std::to_string(err) + ")";
                }
            }
        });
    }
    for (std::thread &t : pool) {
        t.join();
    }
    done.store(true);
    siren.join();
    kill(committer, SIGKILL);
    waitpid(committer, nullptr, 0);

    for (const std::string &w : wrong) {
        EXPECT_EQ(w, "");
    }
    (void)lm48560_set_signal_off(0);
}

// A thread with a small stack, as device programs start them, can be
// started beside the store and reads from it: the store keeps no large
// buffer in each thread's own storage, which would take that stack.
TEST(StoreThreads, SmallStackThreadStartsAndReads) {
    ASSERT_EQ(zemoNvramConfig_set("small", "stack"), 0);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 64 KiB, or the least this system allows (128 KiB on arm64).
    const auto least = static_cast<std::size_t>(sysconf(_SC_THREAD_STACK_MIN));
    ASSERT_EQ(pthread_attr_setstacksize(&attr, std::max<std::size_t>(64 * 1024, least)), 0);
    std::string got;
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void *out) -> void * {
            const char *value = zemoNvramConfig_get("small");
            *static_cast<std::string *>(out) = value != nullptr ? value : "NULL";
            return nullptr;
        },
        &got);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(rc, 0) << "a thread with a small stack: " << std::strerror(rc);
    pthread_join(thread, nullptr);
    EXPECT_EQ(got, "stack");
}

}  // namespace
