// SPDX-License-Identifier: MIT
// The siren's timed wait against the recording fake platform: what ends it
// (its deadline, a later switch from another thread, the tool's flag), and
// that it leaves the program's signals, cancellation and children alone.
// (The guardian here is a stand-in that exits at once: LM48560_GUARD.)
#include "fake_platform.h"
#include "lm48560_api.h"
#include "siren.h"
#include "siren_fixture.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

using capture::stdout_of;
using siren_test::record_switch;
using siren_test::Siren;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The tool's way: its handler sets a flag, the wait ends within a nap, and
// the siren is switched off.
TEST_F(Siren, FlagEndsTheWaitAndSwitchesOff) {
    fake::set_key("siren_duration", "3600");
    volatile std::sig_atomic_t stop = 0;
    std::thread setter([&stop] {
        std::this_thread::sleep_for(milliseconds(200));
        stop = SIGTERM;
    });
    const auto start = Clock::now();
    EXPECT_EQ(siren::signal_on(&stop), 0);
    setter.join();
    EXPECT_LT(Clock::now() - start, milliseconds(200 + 500));
    EXPECT_EQ(fake::register_value(0), 0x00);
    EXPECT_EQ(fake::key_value("siren_signal"), "off");
    EXPECT_EQ(siren::read_record().on, false);
    EXPECT_EQ(lm48560_read_signal_status(), 0);
}

// A switch from another thread (or process) ends the wait within half a
// second; the call says so, and the siren is as that switch left it.
TEST_F(Siren, LaterSwitchEndsTheWaitEarly) {
    for (const bool later_on : {true, false}) {
        SCOPED_TRACE(later_on ? "later switch-on" : "later switch-off");
        fake::reset();
        fake::set_key("siren_duration", "3600");
        std::atomic<std::int64_t> switched_ms{0};
        const auto start = Clock::now();
        std::thread other([later_on, &switched_ms, start] {
            std::this_thread::sleep_for(milliseconds(300));
            if (later_on) {
                record_switch(true);
            } else {
                EXPECT_EQ(lm48560_set_signal_off(0), 0);
            }
            switched_ms.store(
                std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
        });
        EXPECT_EQ(lm48560_set_signal_on(0), LM48560_SIGNAL_ENDED_EARLY);
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        other.join();
        EXPECT_LT(took - switched_ms.load(), 500);
        EXPECT_EQ(fake::register_value(0), later_on ? 0x01 : 0x00) << "as the later switch left it";
        EXPECT_EQ(lm48560_read_signal_status(), 0) << "this process's alarm is over";
    }
}

// No handler installed, no mask changed, nothing consumed: a handled flood
// runs the program's handler and the wait goes on to its deadline, a blocked
// signal stays pending for the program.
TEST_F(Siren, TheProgramsSignalsAreLeftAlone) {
    static std::atomic<int> handled{0};
    struct sigaction handler {};
    handler.sa_handler = [](int /*sig*/) { handled.fetch_add(1); };
    struct sigaction old_usr1 {};
    sigaction(SIGUSR1, &handler, &old_usr1);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &term, &saved);
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);

    fake::set_key("siren_duration", "1");
    std::atomic<bool> flooding{true};
    std::atomic<bool> untouched{true};
    const pthread_t waiter = pthread_self();
    std::thread flood([&flooding, &untouched, waiter] {
        pthread_kill(waiter, SIGTERM);
        while (flooding.load()) {
            pthread_kill(waiter, SIGUSR1);
            struct sigaction now {};
            for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) {
                sigaction(sig, nullptr, &now);
                untouched = untouched && now.sa_handler == SIG_DFL;
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    handled.store(0);
    const auto start = Clock::now();
    EXPECT_EQ(lm48560_set_signal_on(0), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
    flooding.store(false);
    flood.join();
    EXPECT_GT(handled.load(), 0);
    EXPECT_TRUE(untouched.load()) << "no handler of the library's, ever";
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int sig = 1; sig < SIGRTMIN; ++sig) {
        EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;
    }
    const timespec no_wait{};
    EXPECT_EQ(sigtimedwait(&term, nullptr, &no_wait), SIGTERM) << "left pending for the program";
    EXPECT_EQ(fake::register_value(0), 0x00);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    sigaction(SIGUSR1, &old_usr1, nullptr);
}

// A signal that ends the process ends it, as it would without the library.
TEST(SirenDeathTest, EndingSignalEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fake::reset();
            fake::set_key("siren_duration", "3600");
            std::thread([] {
                std::this_thread::sleep_for(milliseconds(100));
                raise(SIGTERM);
            }).detach();
            lm48560_set_signal_on(0);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

// A cancel waits until the switch-on has ended: the call is no
// cancellation point, and leaves neither a lock nor a sounding siren.
TEST_F(Siren, CancelWaitsForTheTimedEnd) {
    fake::set_key("siren_duration", "1");
    std::atomic<bool> returned{false};
    pthread_t thread{};
    auto body = [](void *flag) -> void * {
        lm48560_set_signal_on(0);
        static_cast<std::atomic<bool> *>(flag)->store(true);
        pthread_testcancel();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, nullptr, body, &returned), 0);
    std::this_thread::sleep_for(milliseconds(200));
    pthread_cancel(thread);
    void *result = nullptr;
    pthread_join(thread, &result);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(fake::register_value(0), 0x00);
    EXPECT_EQ(siren::lock_shutdown(), 0) << "no lock left behind";
    siren::unlock_shutdown();
}

// A child forked while its parent's switch-on sounds is a program of its
// own: its switch-on is not refused for the parent's.
TEST_F(Siren, ChildIsNotRefusedForItsParentsSwitch) {
    EXPECT_EQ(lm48560_set_signal_on(0), 0);
    ASSERT_EQ(stdout_of([] { lm48560_set_signal_on(0); }), "signal was alarmed!!\n");
    const pid_t child = fork();
    if (child == 0) {
        const std::string out = stdout_of([] { lm48560_set_signal_on(0); });
        std::_Exit(out.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "refused as its parent's";
}

// No duration can be read at all: the siren sounds, timed by the built-in
// limit (its deadline in the record), and says so.
TEST_F(Siren, UnreadableDurationStillEnds) {
    fake::fail_get("siren_duration", -EUCLEAN);
    fake::fail_committed_get("siren_duration", -EIO);
    std::atomic<std::uint64_t> deadline{0};
    std::atomic<std::uint64_t> now{0};
    volatile std::sig_atomic_t stop = 0;
    std::thread watcher([&deadline, &now, &stop] {
        std::this_thread::sleep_for(milliseconds(200));
        deadline.store(siren::read_record().deadline);
        now.store(siren::take_ticket());
        stop = 1;
    });
    EXPECT_EQ(siren::signal_on(&stop), 0);
    watcher.join();
    EXPECT_TRUE(siren::duration_fallback());
    const std::uint64_t left_s = (deadline.load() - now.load()) / 1000000000U;
    EXPECT_GT(left_s, LM48560_FALLBACK_WAIT - 5U);
    EXPECT_LE(left_s, LM48560_FALLBACK_WAIT);
    EXPECT_EQ(fake::register_value(0), 0x00);
}

// A guardian that cannot be started: the switch-on goes on with its own
// timed end, and says so to its caller (the tool).
TEST_F(Siren, GuardianThatCannotStart) {
    const char *was = std::getenv("LM48560_GUARD");
    const std::string saved = was != nullptr ? was : "";
    setenv("LM48560_GUARD", "/nonexistent/lm48560-guard", 1);
    fake::set_key("siren_duration", "1");
    EXPECT_EQ(siren::signal_on(nullptr), 0);
    EXPECT_EQ(siren::guard_error(), -ENOENT);
    EXPECT_EQ(fake::register_value(0), 0x00);
    if (was != nullptr) {
        setenv("LM48560_GUARD", saved.c_str(), 1);
    } else {
        unsetenv("LM48560_GUARD");
    }
}

}  // namespace
