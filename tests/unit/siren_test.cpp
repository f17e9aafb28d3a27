// SPDX-License-Identifier: MIT
// The siren operations against the recording fake platform: the switches,
// their order, their records, and what a failure leaves.
#include "siren.h"
#include "fake_platform.h"
#include "lm48560_api.h"
#include "siren_fixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using capture::stdout_of;
using fake::nvram_get;
using fake::nvram_set;
using fake::reg_get;
using fake::reg_set;
using siren_test::first;
using siren_test::record_switch;
using siren_test::Siren;

// The duration is read before the chip step, the store follows it.
TEST_F(Siren, SwitchOnWithoutDurationStaysOn) {
    for (const char *duration : {static_cast<const char *>(nullptr), "0"}) {
        SCOPED_TRACE(duration != nullptr ? duration : "(no value)");
        fake::reset();
        if (duration != nullptr) {
            fake::set_key("siren_duration", duration);
        }
        fake::set_register(0, 0x84);
        EXPECT_EQ(lm48560_set_signal_on(0), 0);
        EXPECT_EQ(fake::log().front(), nvram_get("siren_duration"));
        EXPECT_LT(first(reg_set(0, 0x85)), first(nvram_set("siren_signal", "on")));
        EXPECT_EQ(fake::register_value(0), 0x85);
        EXPECT_EQ(fake::key_value("siren_signal"), "on");
        EXPECT_EQ(lm48560_read_signal_status(), 1);
        const fake::AlarmState state = fake::alarm_state();
        EXPECT_EQ(state.do_pull_high, 1);
        EXPECT_EQ(state.dual_tone, 0);
    }
}

// Texts that convert to zero or less end the switch-on at once: flag,
// register, then the stored state.
TEST_F(Siren, DurationOfNoTimeSwitchesOffAtOnce) {
    for (const char *duration : {"", "abc", "00", " 0", "-5", "-99999999999999999999999"}) {
        SCOPED_TRACE(duration);
        fake::reset();
        fake::set_key("siren_duration", duration);
        fake::set_alarm_state({.sw_alarm_freq = 7, .sw_alarm_duration = 9});
        EXPECT_EQ(lm48560_set_signal_on(0), 0);
        EXPECT_LT(first(reg_set(0, 0x01)), first(reg_set(0, 0x00)));
        EXPECT_LT(first(reg_set(0, 0x00)), first(nvram_set("siren_signal", "off")));
        const fake::AlarmState state = fake::alarm_state();
        EXPECT_EQ(state.sw_alarm_on, 0);
        EXPECT_EQ(state.do_pull_high, 1);
        EXPECT_EQ(state.sw_alarm_freq, 7);
        EXPECT_EQ(state.sw_alarm_duration, 9);
        EXPECT_EQ(fake::register_value(0), 0x00);
        EXPECT_EQ(fake::key_value("siren_signal"), "off");
        EXPECT_FALSE(siren::read_record().on);
    }
}

// A working copy that cannot be read: the duration comes from the committed
// copy, read before the siren sounds.
TEST_F(Siren, DurationFromTheCommittedCopy) {
    fake::fail_get("siren_duration", -EUCLEAN);
    fake::set_committed_key("siren_duration", "-1");
    EXPECT_EQ(lm48560_set_signal_on(0), 0);
    EXPECT_LT(first(nvram_get("committed:siren_duration")), first(reg_set(0, 0x01)));
    EXPECT_EQ(fake::register_value(0), 0x00) << "timed, and ended";
    EXPECT_EQ(fake::key_value("siren_signal"), "off");
    EXPECT_FALSE(siren::duration_fallback());
}

// The flag alone is no siren: set by a dual-tone start (or left from a switch
// of another process's making), it does not refuse the switch-on. The
// dual-tone start itself refuses on the flag.
TEST_F(Siren, FlagAloneDoesNotRefuseTheSwitchOn) {
    for (const std::int32_t flag : {1, 0x101, 0xFF, 0x100}) {
        fake::reset();
        fake::set_alarm_state({.sw_alarm_on = flag});
        EXPECT_EQ(lm48560_read_signal_status(), flag & 0xFF);
        if ((flag & 0xFF) != 0) {
            EXPECT_EQ(stdout_of([] { EXPECT_EQ(lm48560_set_signal_on_dual_tone(5, 1, 2), 0); }),
                      "signal was alarmed!!\n");
            EXPECT_TRUE(fake::log().empty());
        }
        EXPECT_EQ(stdout_of([] { EXPECT_EQ(lm48560_set_signal_on(0), 0); }), "");
        EXPECT_EQ(fake::register_value(0), 0x01);
        EXPECT_EQ(fake::key_value("siren_signal"), "on");
    }
}

TEST_F(Siren, SecondSwitchOnInOneProcessIsRefused) {
    EXPECT_EQ(lm48560_set_signal_on(0), 0);
    fake::clear_log();
    EXPECT_EQ(stdout_of([] { lm48560_set_signal_on(0); }), "signal was alarmed!!\n");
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
        const std::uint64_t mine = siren::read_record().ticket;
        if (later == Later::chip_reset) {
            fake::set_register(0, 0x00);
        } else {
            record_switch(later == Later::on);
            fake::set_key("siren_signal", later == Later::on ? "on" : "off");
        }
        EXPECT_EQ(lm48560_read_signal_status(), 1) << "the flag is this process's own";
        EXPECT_EQ(stdout_of([] { EXPECT_EQ(lm48560_set_signal_on(0), 0); }), "");
        EXPECT_EQ(fake::register_value(0), 0x01);
        EXPECT_EQ(fake::key_value("siren_signal"), "on");
        const siren::Record now = siren::read_record();
        EXPECT_TRUE(now.on);
        EXPECT_GT(now.ticket, mine);
        EXPECT_EQ(stdout_of([] { lm48560_set_signal_on(0); }), "signal was alarmed!!\n")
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
    fake::set_key("siren_signal", "on");
    for (int round = 0; round < 2; ++round) {  // off when already off does it all again
        fake::clear_log();
        EXPECT_EQ(lm48560_set_signal_off(0), 0);
        // The chip first: no store step stands before a silent siren.
        EXPECT_EQ(fake::log().front(), reg_set(0, 0x00));
        EXPECT_EQ(fake::register_value(0), 0x00);
        EXPECT_EQ(fake::key_value("siren_signal"), "off");
        const fake::AlarmState state = fake::alarm_state();
        EXPECT_EQ(state.sw_alarm_on, 0);
        EXPECT_EQ(state.do_pull_high, 1);
        EXPECT_EQ(state.dual_tone, 1);
    }
}

TEST_F(Siren, ParameterSetters) {
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(lm48560_set_signal_pattern(-3), 0); }),
              "sw_alarm_freq : -3\n");
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(lm48560_set_signal_alarm_time(40), 0); }),
              "sw_alarm_time : 40\n");
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(lm48560_set_signal_sleep_time(2147483647), 0); }),
              "sw_alarm_sleep_time : 2147483647\n");
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(lm48560_set_duration(3600), 0); }), "");
    EXPECT_EQ(lm48560_read_duration(), 3600);
    EXPECT_EQ(fake::alarm_state(), (fake::AlarmState{.sw_alarm_freq = -3,
                                                     .sw_alarm_time = 40,
                                                     .sw_alarm_sleep_time = 2147483647,
                                                     .sw_alarm_duration = 3600}));
    EXPECT_TRUE(fake::log().empty()) << "the duration variable is not the stored duration";
}

// The store never stands against the chip: a failure is returned and the
// siren is as asked; a store that another process holds is left for later,
// no failure, and the next siren command brings it up.
TEST_F(Siren, StoreStepsFollowTheChip) {
    fake::fail_set("siren_signal", -EMSGSIZE);
    EXPECT_EQ(lm48560_set_signal_on(0), -EMSGSIZE);
    EXPECT_EQ(siren::failed_step(), siren::Step::store);
    EXPECT_EQ(fake::register_value(0), 0x01);
    EXPECT_TRUE(siren::read_record().on);

    fake::reset();
    fake::set_key("siren_duration", "-1");
    fake::fail_set("siren_signal", -EUCLEAN);
    EXPECT_EQ(lm48560_set_signal_on(0), -EUCLEAN);
    EXPECT_EQ(fake::register_value(0), 0x00) << "ends as timed all the same";

    fake::reset();
    fake::set_key("siren_signal", "off");
    fake::fail_set("siren_signal", -EWOULDBLOCK);
    EXPECT_EQ(lm48560_set_signal_on(0), 0);
    EXPECT_TRUE(siren::store_left());
    EXPECT_EQ(fake::register_value(0), 0x01);
    EXPECT_EQ(fake::key_value("siren_signal"), "off") << "behind";
    fake::fail_set("siren_signal", 0);
    siren::clear_failure();
    EXPECT_EQ(siren::store_state(), 0);
    EXPECT_TRUE(siren::store_caught_up());
    EXPECT_EQ(fake::key_value("siren_signal"), "on") << "brought up to the record";
    fake::clear_log();
    siren::clear_failure();
    EXPECT_EQ(siren::store_state(), 0);
    EXPECT_FALSE(siren::store_caught_up());
    EXPECT_EQ(first(nvram_set("siren_signal", "on")), fake::log().size()) << "no write when level";
}

// A failed chip step records nothing: neither record says "on" for a chip
// that was not switched on, nor "off" for one that may still sound.
TEST_F(Siren, ChipFailureRecordsNothing) {
    struct Case {
        bool on;
        bool read_fails;
    };
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, false}}) {
        SCOPED_TRACE(std::string(c.on ? "on" : "off") + (c.read_fails ? ", read" : ", write"));
        fake::reset();
        const siren::Place before = record_switch(!c.on);
        fake::set_key("siren_signal", c.on ? "off" : "on");
        (c.read_fails ? fake::fail_read : fake::fail_write)(0, -ENXIO);
        EXPECT_EQ(c.on ? lm48560_set_signal_on(0) : lm48560_set_signal_off(0), -ENXIO);
        EXPECT_EQ(siren::failed_step(), siren::Step::chip);
        EXPECT_EQ(lm48560_read_signal_status(), 0);
        EXPECT_TRUE(siren::written_by(siren::read_record(), before)) << "the record unchanged";
        EXPECT_EQ(fake::key_value("siren_signal"), c.on ? "off" : "on");
    }
}

// Act first, never undo: when the record cannot be written, the chip step
// stands, and the record reads "cannot tell" rather than the old state.
TEST_F(Siren, RecordFailureNeverUndoesTheChipStep) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        fake::reset();
        record_switch(!on);
        // Writes stop where the slots start (a full RAM folder would stop
        // them likewise): the slot's write fails, the cut does not.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction old_action {};
        sigaction(SIGXFSZ, &ignore, &old_action);
        rlimit old_limit{};
        getrlimit(RLIMIT_FSIZE, &old_limit);
        const rlimit limit{96, old_limit.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
        const int rc = on ? lm48560_set_signal_on(0) : lm48560_set_signal_off(0);
        setrlimit(RLIMIT_FSIZE, &old_limit);
        sigaction(SIGXFSZ, &old_action, nullptr);
        EXPECT_LT(rc, 0);
        EXPECT_EQ(siren::failed_step(), siren::Step::record);
        EXPECT_EQ(fake::register_value(0) & 1, on ? 1 : 0) << "the chip step stands";
        EXPECT_NE(siren::read_record().found, siren::Found::sound) << "nothing says the old state";
        EXPECT_EQ(fake::key_value("siren_signal").value_or("off"), on ? "on" : "off")
            << "as the chip";
    }
}

// Without a lock file the siren still switches: on and off, and a timed
// end, which cannot tell who has the siren, switches off.
TEST_F(Siren, LockFileFailureNeitherKeepsNorStopsTheSiren) {
    fake::fail_lock(-EACCES);
    EXPECT_EQ(lm48560_set_signal_on(0), -EACCES);
    EXPECT_EQ(fake::register_value(0), 0x01);
    EXPECT_EQ(fake::key_value("siren_signal"), "on");
    EXPECT_EQ(lm48560_set_signal_off(0), -EACCES);
    EXPECT_EQ(fake::register_value(0), 0x00);
    EXPECT_EQ(fake::key_value("siren_signal"), "off");

    fake::reset();
    fake::fail_lock(-EACCES);
    fake::set_key("siren_duration", "-1");
    EXPECT_EQ(lm48560_set_signal_on(0), -EACCES);
    EXPECT_EQ(fake::register_value(0), 0x00);
    EXPECT_EQ(fake::key_value("siren_signal"), "off");
}

// Each switch records its ticket; a command that started before the switch
// that stands was overtaken: it settles the chip to that switch, whatever it
// asked, and says so.
TEST_F(Siren, LatestRequestWins) {
    EXPECT_EQ(siren::read_record().found, siren::Found::none);
    EXPECT_EQ(lm48560_set_signal_on(0), 0);
    const siren::Record on = siren::read_record();
    ASSERT_EQ(on.found, siren::Found::sound);
    EXPECT_TRUE(on.on);
    EXPECT_EQ(lm48560_set_signal_off(0), 0);
    const siren::Record off = siren::read_record();
    EXPECT_FALSE(off.on);
    EXPECT_GT(off.ticket, on.ticket);

    for (const bool later_on : {true, false}) {
        SCOPED_TRACE(later_on ? "a later on" : "a later off");
        fake::reset();
        const siren::Place later = record_switch(later_on, 60000000000ULL);
        fake::set_register(0, later_on ? 0x00 : 0x01);  // as a stalled holder left it
        EXPECT_EQ(later_on ? lm48560_set_signal_off(0) : lm48560_set_signal_on(0), 0);
        EXPECT_TRUE(siren::overtaken());
        EXPECT_EQ(fake::register_value(0), later_on ? 0x01 : 0x00) << "settled to the later one";
        EXPECT_TRUE(siren::written_by(siren::read_record(), later));
        EXPECT_EQ(fake::key_value("siren_signal").value_or("off"), later_on ? "on" : "off");
    }
}

// A record that is cut or garbled cannot be read: a timed end that finds one
// switches off, and its write makes the record whole again.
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
    EXPECT_EQ(siren::read_record().found, siren::Found::sound) << "the end wrote a whole record";

    for (const std::size_t size : {std::size_t{1}, std::size_t{60}}) {
        fake::reset();
        const std::array<unsigned char, 60> bytes{};
        ASSERT_EQ(pwrite(fake::lock_file(), bytes.data(), size, 16), static_cast<ssize_t>(size));
        EXPECT_EQ(siren::read_record().found, siren::Found::unreadable) << size << " bytes";
    }
}

// After a restart, with register 0's lock held: with no switch since, bit 0
// is cleared and the siren recorded as off; after a switch, or with a record
// that cannot tell, the siren and its record stay as they are, and the store
// follows the record.
TEST_F(Siren, RestartClearsOnlyASirenNoSwitchOwns) {
    fake::set_register(0, 0x05);
    fake::set_key("siren_signal", "on");
    EXPECT_EQ(lm48560_set_signal_restarted(), 0);
    EXPECT_EQ(fake::register_value(0), 0x04);
    EXPECT_EQ(fake::key_value("siren_signal"), "off");
    const siren::Record restarted = siren::read_record();
    EXPECT_EQ(restarted.found, siren::Found::sound);
    EXPECT_TRUE(restarted.restart);

    fake::reset();
    EXPECT_EQ(lm48560_set_signal_on(0), 0);
    const siren::Record on = siren::read_record();
    fake::set_key("siren_signal", "off");
    EXPECT_EQ(lm48560_set_signal_restarted(), 0);
    EXPECT_EQ(fake::key_value("siren_signal"), "on");
    EXPECT_EQ(fake::register_value(0), 0x01) << "a switch since the restart owns the siren";
    EXPECT_EQ(siren::read_record().ticket, on.ticket);

    fake::reset();
    EXPECT_EQ(lm48560_set_signal_on(0), 0);
    EXPECT_EQ(siren::cut_record(), 0);
    bool was_restart = true;
    EXPECT_EQ(siren::restore_shutdown(siren::take_ticket(), -1, was_restart), 0);
    EXPECT_FALSE(was_restart) << "a record that cannot tell is no restart";
    EXPECT_EQ(fake::register_value(0), 0x01);

    fake::reset();
    fake::set_register(0, 0x01);
    fake::set_key("siren_signal", "on");
    fake::fail_set("siren_signal", -EUCLEAN);
    EXPECT_EQ(lm48560_set_signal_restarted(), -EUCLEAN);
    EXPECT_EQ(fake::register_value(0), 0x00);
    EXPECT_FALSE(siren::read_record().on);
}

// Register locks exclude the threads of one program: another thread neither
// takes a held lock nor drops it, and a switch-off waits for the holder, so
// that what the holder writes under it comes before the silence.
TEST_F(Siren, RegisterLocksExcludeThreads) {
    fake::set_register(0, 0x00);
    std::atomic<bool> held{false};
    std::thread holder([&held] {
        ASSERT_EQ(lm48560_lock_register(0), 0);
        held.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fake::set_register(0, 0x07);  // a write under the lock, as a program may make
        lm48560_unlock_register(0);
    });
    while (!held.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    lm48560_unlock_register(0);  // not this thread's: nothing happens
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lm48560_set_signal_off(0), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    holder.join();
    EXPECT_EQ(fake::register_value(0) & 1, 0) << "no switch-off returns 0 over a sounding chip";
}

// A child made by fork holds none of its parent's locks, as with the
// kernel's record locks: once the parent lets a register go, the child
// takes it.
TEST_F(Siren, ChildTakesALockItsParentLetGo) {
    ASSERT_EQ(lm48560_lock_register(1), 0);
    std::array<int, 2> go{};
    ASSERT_EQ(pipe(go.data()), 0);
    const pid_t child = fork();
    if (child == 0) {
        char byte = 0;
        close(go[1]);
        if (read(go[0], &byte, 1) != 1) {
            std::_Exit(100);
        }
        std::_Exit(-lm48560_lock_register(1));
    }
    close(go[0]);
    lm48560_unlock_register(1);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "the child's lock_register(1) returned -" << WEXITSTATUS(status);
}

}  // namespace
