// SPDX-License-Identifier: MIT
// The siren operations against the recording fake platform.
#include "siren.h"
#include "fake_platform.h"
#include "lm48560_api.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using fake::nvram_get;
using fake::nvram_set;
using fake::reg_get;
using fake::reg_set;

class Siren : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }

    // Runs `op` and returns what it printed on standard output.
    template <typename Op>
    static std::string output_of(Op op) {
        ::testing::internal::CaptureStdout();
        op();
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};

// The switch-on steps before the stored duration is looked at: the chip
// first, then the stored state.
std::vector<fake::Event> switch_on_events(std::uint8_t old_reg0) {
    return {reg_get(0), reg_set(0, static_cast<std::uint8_t>(old_reg0 | 0x01U)),
            nvram_set("siren_signal", "on"), nvram_get("siren_duration")};
}

// The siren's device-wide record, as another process's switch would raise it.
std::uint64_t raise_record(bool on) {
    const siren::Record next{siren::Found::sound, siren::next_generation(siren::read_record()), on,
                             0};
    EXPECT_EQ(siren::write_record(next), 0);
    return next.generation;
}

TEST_F(Siren, SwitchOnWithoutDurationStaysOn) {
    for (const char *duration : {static_cast<const char *>(nullptr), "0"}) {
        SCOPED_TRACE(duration != nullptr ? duration : "(no value)");
        fake::reset();
        if (duration != nullptr) {
            fake::set_key("siren_duration", duration);
        }
        fake::set_register(0, 0x84);
        EXPECT_EQ(lm48560_set_signal_on(0), 0);
        EXPECT_EQ(fake::log(), switch_on_events(0x84));
        EXPECT_EQ(fake::register_value(0), 0x85);
        EXPECT_EQ(fake::key_value("siren_signal"), "on");
        EXPECT_EQ(lm48560_read_signal_status(), 1);
        const fake::AlarmState state = fake::alarm_state();
        EXPECT_EQ(state.do_pull_high, 1);
        EXPECT_EQ(state.dual_tone, 0);
    }
}

// Texts that convert to zero or less end the switch-on at once, in the order
// flag, register, stored state.
TEST_F(Siren, DurationOfNoTimeSwitchesOffAtOnce) {
    for (const char *duration : {"", "abc", "00", " 0", "-5", "-99999999999999999999999"}) {
        SCOPED_TRACE(duration);
        fake::reset();
        fake::set_key("siren_duration", duration);
        fake::set_alarm_state({.sw_alarm_freq = 7, .sw_alarm_duration = 9});
        EXPECT_EQ(lm48560_set_signal_on(0), 0);
        std::vector<fake::Event> expected = switch_on_events(0x00);
        expected.push_back(reg_set(0, 0x00));
        expected.push_back(nvram_set("siren_signal", "off"));
        EXPECT_EQ(fake::log(), expected);
        const fake::AlarmState state = fake::alarm_state();
        EXPECT_EQ(state.sw_alarm_on, 0);
        EXPECT_EQ(state.do_pull_high, 1);
        EXPECT_EQ(state.sw_alarm_freq, 7);
        EXPECT_EQ(state.sw_alarm_duration, 9);
        EXPECT_EQ(fake::key_value("siren_signal"), "off");
    }
}

// The flag alone is no siren: set by a dual-tone start (or left from a switch
// of another process's making), it does not refuse the switch-on. The
// dual-tone start itself refuses on the flag.
TEST_F(Siren, FlagAloneDoesNotRefuseTheSwitchOn) {
    for (const std::int32_t flag : {1, 0x101, 0xFF}) {
        fake::reset();
        fake::set_alarm_state({.sw_alarm_on = flag});
        EXPECT_EQ(output_of([] { EXPECT_EQ(lm48560_set_signal_on_dual_tone(5, 1, 2), 0); }),
                  "signal was alarmed!!\n");
        EXPECT_TRUE(fake::log().empty());
        EXPECT_EQ(output_of([] { EXPECT_EQ(lm48560_set_signal_on(0), 0); }), "");
        EXPECT_EQ(fake::register_value(0), 0x01);
        EXPECT_EQ(fake::key_value("siren_signal"), "on");
    }
}

TEST_F(Siren, FlagWithClearLowByteReadsAsOff) {
    fake::set_alarm_state({.sw_alarm_on = 0x100});
    EXPECT_EQ(lm48560_read_signal_status(), 0);
    EXPECT_EQ(output_of([] { EXPECT_EQ(lm48560_set_signal_on(0), 0); }), "");
    EXPECT_EQ(fake::log(), switch_on_events(0x00));
}

TEST_F(Siren, SecondSwitchOnInOneProcessIsRefused) {
    EXPECT_EQ(lm48560_set_signal_on(0), 0);
    fake::clear_log();
    EXPECT_EQ(output_of([] { lm48560_set_signal_on(0); }), "signal was alarmed!!\n");
    EXPECT_EQ(fake::log(), (std::vector<fake::Event>{reg_get(0)})) << "the chip is only read";
}

// This process's switch-on no longer stands (another process switched off, or
// switched on after it, or the chip lost bit 0): the flag is stale, and the
// switch-on goes through in full.
TEST_F(Siren, StaleFlagDoesNotRefuseTheSwitchOn) {
    enum class Later : std::uint8_t { off, on, chip_reset };
    for (const Later later : {Later::off, Later::on, Later::chip_reset}) {
        SCOPED_TRACE(static_cast<int>(later));
        fake::reset();
        EXPECT_EQ(lm48560_set_signal_on(0), 0);
        const std::uint64_t first = siren::read_record().generation;
        if (later == Later::chip_reset) {
            fake::set_register(0, 0x00);
        } else {
            raise_record(later == Later::on);
            fake::set_register(0, later == Later::on ? 0x01 : 0x00);
            fake::set_key("siren_signal", later == Later::on ? "on" : "off");
        }
        EXPECT_EQ(lm48560_read_signal_status(), 1) << "the flag is this process's own";
        EXPECT_EQ(output_of([] { EXPECT_EQ(lm48560_set_signal_on(0), 0); }), "");
        EXPECT_EQ(fake::register_value(0), 0x01);
        EXPECT_EQ(fake::key_value("siren_signal"), "on");
        const siren::Record now = siren::read_record();
        EXPECT_TRUE(now.on);
        EXPECT_GT(now.generation, first);
        EXPECT_EQ(output_of([] { lm48560_set_signal_on(0); }), "signal was alarmed!!\n")
            << "the new switch-on stands";
    }
}

TEST_F(Siren, SwitchOffKeepsTheOtherFlags) {
    EXPECT_EQ(lm48560_set_signal_on_dual_tone(250, 3, 4), 0);
    EXPECT_TRUE(fake::log().empty()) << "dual tone touches neither chip nor store";
    EXPECT_EQ(fake::alarm_state(), (fake::AlarmState{.sw_alarm_on = 1,
                                                     .do_pull_high = 1,
                                                     .dual_tone = 1,
                                                     .sw_alarm_switch_interval = 250,
                                                     .sw_alarm_freq1 = 3,
                                                     .sw_alarm_freq2 = 4}));
    fake::set_register(0, 0xF1);
    for (int round = 0; round < 2; ++round) {  // off when already off does it all again
        fake::clear_log();
        EXPECT_EQ(lm48560_set_signal_off(0), 0);
        // The chip first: no store step stands before a silent siren.
        EXPECT_EQ(fake::log(),
                  (std::vector<fake::Event>{reg_set(0, 0x00), nvram_set("siren_signal", "off")}));
        EXPECT_EQ(fake::register_value(0), 0x00);
        const fake::AlarmState state = fake::alarm_state();
        EXPECT_EQ(state.sw_alarm_on, 0);
        EXPECT_EQ(state.do_pull_high, 1);
        EXPECT_EQ(state.dual_tone, 1);
    }
}

TEST_F(Siren, ParameterSetters) {
    EXPECT_EQ(output_of([] { EXPECT_EQ(lm48560_set_signal_pattern(-3), 0); }),
              "sw_alarm_freq : -3\n");
    EXPECT_EQ(output_of([] { EXPECT_EQ(lm48560_set_signal_alarm_time(40), 0); }),
              "sw_alarm_time : 40\n");
    EXPECT_EQ(output_of([] { EXPECT_EQ(lm48560_set_signal_sleep_time(2147483647), 0); }),
              "sw_alarm_sleep_time : 2147483647\n");
    EXPECT_EQ(output_of([] { EXPECT_EQ(lm48560_set_duration(3600), 0); }), "");
    EXPECT_EQ(lm48560_read_duration(), 3600);
    EXPECT_EQ(fake::alarm_state(), (fake::AlarmState{.sw_alarm_freq = -3,
                                                     .sw_alarm_time = 40,
                                                     .sw_alarm_sleep_time = 2147483647,
                                                     .sw_alarm_duration = 3600}));
    EXPECT_TRUE(fake::log().empty()) << "the duration variable is not the stored duration";
}

TEST_F(Siren, StoreFailureStillSoundsTheSiren) {
    // Storing "on" fails: the siren sounds all the same, and the failure is
    // returned.
    fake::fail_set("siren_signal", -EMSGSIZE);
    EXPECT_EQ(lm48560_set_signal_on(0), -EMSGSIZE);
    EXPECT_EQ(fake::register_value(0), 0x01);
    EXPECT_EQ(lm48560_read_signal_status(), 1);

    // ... and still ends as timed.
    fake::reset();
    fake::set_key("siren_duration", "-1");
    fake::fail_set("siren_signal", -EUCLEAN);
    EXPECT_EQ(lm48560_set_signal_on(0), -EUCLEAN);
    EXPECT_EQ(fake::log(), (std::vector<fake::Event>{reg_get(0), reg_set(0, 0x01),
                                                     nvram_set("siren_signal", "on"),
                                                     nvram_get("siren_duration"), reg_set(0, 0x00),
                                                     nvram_set("siren_signal", "off")}));
    EXPECT_EQ(fake::register_value(0), 0x00);

    // An unreadable duration is reported; the siren is on and stays on.
    fake::reset();
    fake::fail_get("siren_duration", -EUCLEAN);
    EXPECT_EQ(lm48560_set_signal_on(0), -EUCLEAN);
    EXPECT_EQ(fake::register_value(0), 0x01);
    EXPECT_EQ(fake::key_value("siren_signal"), "on");

    // Switching off silences the chip whatever the store does.
    fake::reset();
    fake::set_register(0, 0x01);
    fake::fail_set("siren_signal", -EIO);
    EXPECT_EQ(lm48560_set_signal_off(0), -EIO);
    EXPECT_EQ(fake::register_value(0), 0x00);
}

TEST_F(Siren, ChipFailureLeavesNoFalseOn) {
    // The chip does not answer the switch-on's read: nothing is written, the
    // flag is back at 0 and the stored state is not touched.
    fake::fail_read(0, -ENXIO);
    EXPECT_EQ(lm48560_set_signal_on(0), -ENXIO);
    EXPECT_EQ(fake::log(), (std::vector<fake::Event>{reg_get(0)}));
    EXPECT_EQ(lm48560_read_signal_status(), 0);
    EXPECT_EQ(fake::key_value("siren_signal"), std::nullopt);

    // Its write fails likewise.
    fake::reset();
    fake::set_key("siren_signal", "off");
    fake::fail_write(0, -EIO);
    EXPECT_EQ(lm48560_set_signal_on(0), -EIO);
    EXPECT_EQ(lm48560_read_signal_status(), 0);
    EXPECT_EQ(fake::key_value("siren_signal"), "off");

    // A switch-off whose chip write fails does not record "off": the chip may
    // still sound.
    fake::reset();
    fake::set_key("siren_signal", "on");
    fake::set_register(0, 0x01);
    fake::fail_write(0, -ENXIO);
    EXPECT_EQ(lm48560_set_signal_off(0), -ENXIO);
    EXPECT_EQ(fake::key_value("siren_signal"), "on");
}

TEST_F(Siren, LockFailureNeitherKeepsNorStopsTheSiren) {
    fake::fail_lock(-EACCES);
    EXPECT_EQ(lm48560_set_signal_on(0), -EACCES);
    EXPECT_EQ(fake::register_value(0), 0x01);
    EXPECT_EQ(fake::key_value("siren_signal"), "on");
    EXPECT_EQ(lm48560_set_signal_off(0), -EACCES);
    EXPECT_EQ(fake::register_value(0), 0x00);
    EXPECT_EQ(fake::key_value("siren_signal"), "off");

    // Without the record a timed end cannot tell who has the siren: it
    // switches off.
    fake::reset();
    fake::fail_lock(-EACCES);
    fake::set_key("siren_duration", "-1");
    EXPECT_EQ(lm48560_set_signal_on(0), -EACCES);
    EXPECT_EQ(fake::register_value(0), 0x00);
    EXPECT_EQ(fake::key_value("siren_signal"), "off");
}

// Each switch raises the device-wide record to a generation of its own, so
// that a timed end can tell whether a later switch took the siren over.
TEST_F(Siren, SwitchesRaiseTheRecord) {
    EXPECT_EQ(siren::read_record().found, siren::Found::none);
    EXPECT_EQ(lm48560_set_signal_on(0), 0);
    const siren::Record on = siren::read_record();
    ASSERT_EQ(on.found, siren::Found::sound);
    EXPECT_TRUE(on.on);
    EXPECT_EQ(lm48560_set_signal_off(0), 0);
    const siren::Record off = siren::read_record();
    ASSERT_EQ(off.found, siren::Found::sound);
    EXPECT_FALSE(off.on);
    EXPECT_NE(off.generation, on.generation);

    // The generation never wraps back into an earlier one.
    const siren::Record last{siren::Found::sound, UINT64_MAX, true, 0};
    ASSERT_EQ(siren::write_record(last), 0);
    EXPECT_EQ(lm48560_set_signal_off(0), 0);
    const siren::Record after = siren::read_record();
    EXPECT_EQ(after.found, siren::Found::sound);
    EXPECT_NE(after.generation, 0U);
    EXPECT_NE(after.generation, UINT64_MAX);
}

// A record that is short or garbled cannot be read: a timed end that finds
// one switches off, whoever switched last.
TEST_F(Siren, UnreadableRecordEndsTheTimedSwitchOn) {
    fake::set_key("siren_duration", "1");
    std::thread other([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::array<unsigned char, 13> garbled{1, 2, 3, 4, 5, 6, 7, 8, 1};
        EXPECT_EQ(pwrite(fake::lock_file(), garbled.data(), garbled.size(), 16), 13);
    });
    EXPECT_EQ(lm48560_set_signal_on(0), 0);
    other.join();
    EXPECT_EQ(fake::register_value(0), 0x00);
    EXPECT_EQ(fake::key_value("siren_signal"), "off");
    EXPECT_EQ(siren::read_record().found, siren::Found::sound) << "the end wrote a sound record";

    for (const std::size_t size : {std::size_t{1}, std::size_t{12}}) {
        fake::reset();
        const std::array<unsigned char, 13> bytes{};
        ASSERT_EQ(pwrite(fake::lock_file(), bytes.data(), size, 16), static_cast<ssize_t>(size));
        EXPECT_EQ(siren::read_record().found, siren::Found::unreadable) << size << " bytes";
    }
}

// After a restart, with register 0's lock held: with no switch since, bit 0
// is cleared and the siren recorded as off; after a switch, the siren and
// its record stay as they are and the store follows the record.
TEST_F(Siren, RestartClearsOnlyASirenNoSwitchOwns) {
    fake::set_register(0, 0x05);
    fake::set_key("siren_signal", "on");
    EXPECT_EQ(lm48560_set_signal_restarted(), 0);
    EXPECT_EQ(fake::register_value(0), 0x04);
    EXPECT_EQ(fake::key_value("siren_signal"), "off");
    const siren::Record restarted = siren::read_record();
    EXPECT_EQ(restarted.found, siren::Found::sound);
    EXPECT_FALSE(restarted.on);

    fake::reset();
    EXPECT_EQ(lm48560_set_signal_on(0), 0);
    const siren::Record on = siren::read_record();
    fake::set_key("siren_signal", "off");
    fake::clear_log();
    EXPECT_EQ(lm48560_set_signal_restarted(), 0);
    EXPECT_EQ(fake::log(), (std::vector<fake::Event>{nvram_set("siren_signal", "on")}));
    EXPECT_EQ(fake::register_value(0), 0x01) << "a switch since the restart owns the siren";
    EXPECT_EQ(siren::read_record().generation, on.generation);

    // A failing store is returned; the chip and the record are done.
    fake::reset();
    fake::set_register(0, 0x01);
    fake::fail_set("siren_signal", -EUCLEAN);
    EXPECT_EQ(lm48560_set_signal_restarted(), -EUCLEAN);
    EXPECT_EQ(fake::register_value(0), 0x00);
    EXPECT_FALSE(siren::read_record().on);
}

// The signals that end the timed wait when left at their default action (a
// sample of every kind: SIGTERM, SIGINT and SIGHUP, the ones whose default is a
// core dump, the user and timer signals, a real-time one).
std::vector<int> ending_sample() {
    return {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGUSR1,
            SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGRTMIN + 2};
}

// Sends `sig` to `thread` after `delay_ms`, `times` times.
std::thread send_later(pthread_t thread, int sig, int delay_ms, int times = 1) {
    return std::thread([thread, sig, delay_ms, times] {
        for (int i = 0; i < times; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            pthread_kill(thread, sig);
        }
    });
}

bool pending(int sig) {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, sig) == 1;
}

using Clock = std::chrono::steady_clock;

// The tool's way (siren::signal_on(false)): the wait ends, the siren is
// switched off, and the signal's number comes back.
TEST_F(Siren, EndingSignalEndsTheWaitAndSwitchesOff) {
    for (const int sig : ending_sample()) {
        SCOPED_TRACE(sig);
        fake::reset();
        fake::set_key("siren_duration", "3600");
        const auto start = Clock::now();
        std::thread sender = send_later(pthread_self(), sig, 100);
        const int rc = siren::signal_on(false);
        sender.join();
        EXPECT_EQ(rc, sig);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
        EXPECT_EQ(fake::register_value(0), 0x00);
        EXPECT_EQ(fake::key_value("siren_signal"), "off");
        EXPECT_EQ(lm48560_read_signal_status(), 0);
        struct sigaction after {};
        sigaction(sig, nullptr, &after);
        EXPECT_EQ(after.sa_handler, SIG_DFL) << "the default action is back";
    }
}

// A signal that comes to another thread of the program, which waits for
// nothing of the siren's, ends the wait all the same.
TEST_F(Siren, EndingSignalToAnotherThreadEndsTheWait) {
    fake::set_key("siren_duration", "3600");
    std::atomic<bool> done{false};
    std::thread worker([&done] {
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::thread sender = send_later(worker.native_handle(), SIGTERM, 100);
    const auto start = Clock::now();
    EXPECT_EQ(siren::signal_on(false), SIGTERM);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    sender.join();
    done.store(true);
    worker.join();
    EXPECT_EQ(fake::register_value(0), 0x00);
    EXPECT_EQ(fake::key_value("siren_signal"), "off");
    EXPECT_EQ(siren::read_record().on, false);
}

// The library's way: the process ends by the signal, whichever thread got it.
TEST(SirenDeathTest, EndingSignalEndsTheProcessAsItWould) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool other_thread : {false, true}) {
        SCOPED_TRACE(other_thread ? "to another thread" : "to the waiting thread");
        EXPECT_EXIT(
            {
                fake::reset();
                fake::set_key("siren_duration", "3600");
                const pthread_t waiter = pthread_self();
                std::thread worker([other_thread, waiter] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    if (other_thread) {
                        raise(SIGTERM);
                    } else {
                        pthread_kill(waiter, SIGTERM);
                    }
                    std::this_thread::sleep_for(std::chrono::seconds(3600));
                });
                worker.detach();
                lm48560_set_signal_on(0);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGTERM), "");
    }
}

// What the program blocks, handles or ignores is its own: a blocked signal
// stays pending for it, handlers run (and the wait goes on), and an ignored
// or harmless one changes nothing.
TEST_F(Siren, SignalsTheProgramKeepsDoNotEndTheWait) {
    static std::atomic<int> handled{0};
    struct sigaction handler {};
    handler.sa_handler = [](int /*sig*/) { handled.fetch_add(1); };
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct Case {
        int sig;
        const struct sigaction *action;  // nullptr: the default, blocked
        int expect_handled;
    };
    for (const Case &c :
         {Case{SIGUSR1, &handler, 3}, Case{SIGALRM, &handler, 3}, Case{SIGUSR2, &ignore, 0},
          Case{SIGCHLD, nullptr, 0}, Case{SIGTERM, nullptr, 0}}) {
        SCOPED_TRACE(c.sig);
        fake::reset();
        fake::set_key("siren_duration", "1");
        handled.store(0);
        struct sigaction old {};
        sigaction(c.sig, c.action, &old);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, c.sig);
        sigset_t saved;
        const bool block = c.action == nullptr && c.sig == SIGTERM;
        pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &only, &saved);
        const auto start = Clock::now();
        std::thread sender = send_later(pthread_self(), c.sig, 100, 3);
        EXPECT_EQ(siren::signal_on(false), 0);
        sender.join();
        EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(handled.load(), c.expect_handled);
        EXPECT_EQ(fake::register_value(0), 0x00);
        EXPECT_EQ(fake::key_value("siren_signal"), "off");
        if (block) {
            EXPECT_TRUE(pending(SIGTERM)) << "a blocked signal is left to the program";
            const timespec no_wait{};
            EXPECT_EQ(sigtimedwait(&only, nullptr, &no_wait), SIGTERM);
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        sigaction(c.sig, &old, nullptr);
    }
}

// Another process switches the siren on (or off) during the wait: the latest
// command wins, and the timed end leaves the siren alone.
TEST_F(Siren, LaterSwitchKeepsTheTimedEndAway) {
    for (const bool later_on : {true, false}) {
        SCOPED_TRACE(later_on ? "later switch-on" : "later switch-off");
        fake::reset();
        fake::set_key("siren_duration", "1");
        std::thread other([later_on] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            raise_record(later_on);
            fake::set_key("siren_signal", later_on ? "on" : "off");
        });
        EXPECT_EQ(lm48560_set_signal_on(0), 0);
        other.join();
        EXPECT_EQ(fake::register_value(0), 0x01) << "the timed end wrote the chip";
        EXPECT_EQ(fake::key_value("siren_signal"), later_on ? "on" : "off");
        EXPECT_EQ(lm48560_read_signal_status(), 0) << "this process's alarm is over";
    }
}

}  // namespace
