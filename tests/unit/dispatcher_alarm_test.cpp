// SPDX-License-Identifier: MIT
// The chip command layer against the recording fake platform: the alarm
// codes (switching, status, parameters) and the codes without a command
// (dispatcher_fixture.h).
#include "dispatcher_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace dispatcher_fixture;

// ---- Switching the alarm ----------------------------------------------------

TEST_F(Dispatcher, AlarmOnSetsBitZeroOfShutdownKeepingTheOthers) {
    struct Case {
        std::uint8_t before;
        std::uint8_t written;
    };
    // The value written is the old one with bit 0 set, for example 0x04 | 0x01 = 0x05. For 0x05
    // and 0xFF the bit is already set, and the write is still expected.
    const Case cases[] = {{0x00, 0x01}, {0x04, 0x05}, {0x05, 0x05}, {0xFE, 0xFF}, {0xFF, 0xFF}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "shutdown register 0x" << std::hex << int{c.before});
        // SetUp runs once per test, not once per case, so the loop restores the pattern itself.
        // Otherwise the log and state of one case would reach the next.
        preset();
        // This has to follow preset(), which puts 0x3C in the register.
        fake::set_register(LM48560_REG_SHUTDOWN, c.before);
        lm48560_cmd_arg arg = pattern_block();

        EXPECT_EQ(run(LM48560_CMD_ALARM_ON, arg), 0);

        // The exact log fixes the order too: one read, then one plain write of the whole byte, not
        // a masked write.
        EXPECT_EQ(fake::log(), (Log{fake::reg_get(0), fake::reg_set(0, c.written)}));
        // The pattern starts the three switch variables at 3, 4 and 5, so 1, 1 and 0 can only come
        // from the command. The other fields must keep their pattern values.
        EXPECT_EQ(fake::alarm_state(), switched(pattern_state, 1, 1, 0));
        EXPECT_EQ(fields(arg), fields(pattern_block()));
        Registers expected = pattern_registers;
        expected[0] = c.written;
        EXPECT_EQ(fake::registers(), expected);
    }
}

TEST_F(Dispatcher, AlarmOnTwiceRepeatsEveryEffect) {
    fake::set_register(LM48560_REG_SHUTDOWN, 0x04);
    lm48560_cmd_arg arg = pattern_block();
    ASSERT_EQ(run(LM48560_CMD_ALARM_ON, arg), 0);
    // Undoes what the first run did to the switch variables, so the second run has to set them
    // again to pass.
    fake::set_alarm_state(switched(pattern_state, 0, 0, 1));

    EXPECT_EQ(run(LM48560_CMD_ALARM_ON, arg), 0);

    // The log is not cleared between the runs. The first reads 0x04 and writes 0x05; the second
    // reads 0x05 and writes it again instead of skipping the write.
    EXPECT_EQ(fake::log(), (Log{fake::reg_get(0), fake::reg_set(0, 0x05), fake::reg_get(0),
                                fake::reg_set(0, 0x05)}));
    EXPECT_EQ(fake::alarm_state(), switched(pattern_state, 1, 1, 0));
    EXPECT_EQ(fake::register_value(LM48560_REG_SHUTDOWN), 0x05);
}

TEST_F(Dispatcher, AlarmOffClearsOnlyTheFlagAndWritesZeroToShutdown) {
    // After either way of switching on, off keeps do_pull_high and dual_tone.
    for (const int on_cmd : {LM48560_CMD_ALARM_ON, LM48560_CMD_ALARM_ON_DUAL_TONE}) {
        SCOPED_TRACE(testing::Message() << "switched on by cmd " << on_cmd);
        preset();
        // Bit 0 and the upper bits are set, and neither way of switching on alters 0xF1, so the
        // zero must come from the off command.
        fake::set_register(LM48560_REG_SHUTDOWN, 0xF1);
        lm48560_cmd_arg arg = pattern_block();
        ASSERT_EQ(run(on_cmd, arg), 0);
        // Taken from the fake rather than written out, because the two ways of switching on leave
        // different states: dual_tone is 0 after one and 1 after the other.
        const AlarmState on = fake::alarm_state();
        fake::clear_log();

        EXPECT_EQ(run(LM48560_CMD_ALARM_OFF, arg), 0);

        // Unlike switching on, switching off does not read the register first. The other bits go
        // as well: 0xF1 becomes 0x00, not 0xF0.
        EXPECT_EQ(fake::log(), Log{fake::reg_set(0, 0x00)});
        AlarmState off = on;
        off.sw_alarm_on = 0;
        EXPECT_EQ(fake::alarm_state(), off);
        EXPECT_EQ(fields(arg), fields(pattern_block()));
        Registers expected = pattern_registers;
        expected[0] = 0x00;
        EXPECT_EQ(fake::registers(), expected);
    }
}

TEST_F(Dispatcher, DualToneOnSetsTheAlarmStateWithoutTouchingTheChip) {
    lm48560_cmd_arg arg = pattern_block();
    // A negative interval shows that the full signed value is carried over, and it differs from
    // both patterns (1005 in the block, 2005 in the state).
    arg.alarm_switch_interval = -7;

    EXPECT_EQ(run(LM48560_CMD_ALARM_ON_DUAL_TONE, arg), 0);

    EXPECT_EQ(fake::log(), Log{});
    // The interval and both tones come from the block: 0x11 and 0x22 in the state give way to the
    // block's 0xC3 and 0xD4.
    AlarmState expected = switched(pattern_state, 1, 1, 1);
    expected.sw_alarm_switch_interval = -7;
    expected.sw_alarm_freq1 = 0xC3;
    expected.sw_alarm_freq2 = 0xD4;
    EXPECT_EQ(fake::alarm_state(), expected);
    lm48560_cmd_arg expected_block = pattern_block();
    expected_block.alarm_switch_interval = -7;
    EXPECT_EQ(fields(arg), fields(expected_block));
    EXPECT_EQ(fake::registers(), pattern_registers);
}

// ---- Alarm status -----------------------------------------------------------

TEST_F(Dispatcher, StatusFollowsTheSwitchCommands) {
    struct Case {
        std::vector<int> before;
        std::uint8_t status;
    };
    // The flag starts at 3 from the pattern, so a status of 1 or 0 shows that the last switch
    // command set it.
    const Case cases[] = {
        {{LM48560_CMD_ALARM_ON}, 1},
        {{LM48560_CMD_ALARM_ON_DUAL_TONE}, 1},
        {{LM48560_CMD_ALARM_ON, LM48560_CMD_ALARM_OFF}, 0},
        {{LM48560_CMD_ALARM_ON_DUAL_TONE, LM48560_CMD_ALARM_OFF}, 0},
        {{LM48560_CMD_ALARM_OFF, LM48560_CMD_ALARM_ON}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "after " << testing::PrintToString(c.before));
        preset();
        lm48560_cmd_arg arg = pattern_block();
        for (const int cmd : c.before) {
            ASSERT_EQ(run(cmd, arg), 0);
        }
        const AlarmState state = fake::alarm_state();
        // Drops the register calls of the switch commands, so that the empty log below speaks for
        // the status query alone.
        fake::clear_log();

        EXPECT_EQ(run(LM48560_CMD_GET_ALARM_STATUS, arg), 0);

        lm48560_cmd_arg expected = pattern_block();
        expected.get_val = c.status;
        EXPECT_EQ(fields(arg), fields(expected));
        EXPECT_EQ(fake::log(), Log{});
        EXPECT_EQ(fake::alarm_state(), state);
        fake::clear_log();
        // The wrapper hands the status back as its return value. The log stays empty because the
        // answer comes from the flag in memory, not from the chip.
        EXPECT_EQ(lm48560_get_cmd(0, LM48560_CMD_GET_ALARM_STATUS), c.status);
        EXPECT_EQ(fake::log(), Log{});
    }
}

TEST_F(Dispatcher, StatusIsTheLowByteOfTheFlag) {
    struct Case {
        std::int32_t flag;
        std::uint8_t status;
    };
    // Only the low eight bits count: 0x100 and -256 (0xFFFFFF00) are nonzero flags that read as 0,
    // while -1 gives 0xFF and 0x7FFF0080 gives 0x80.
    const Case cases[] = {{0, 0},     {1, 1},    {0x100, 0},     {0x101, 1},        {0x1FF, 0xFF},
                          {-1, 0xFF}, {-256, 0}, {INT32_MIN, 0}, {0x7FFF0080, 0x80}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "sw_alarm_on 0x" << std::hex << c.flag);
        preset();
        sw_alarm_on = c.flag;
        lm48560_cmd_arg arg = pattern_block();

        EXPECT_EQ(run(LM48560_CMD_GET_ALARM_STATUS, arg), 0);

        EXPECT_EQ(int{arg.get_val}, int{c.status});
        EXPECT_EQ(sw_alarm_on, c.flag);
    }
}

// ---- Alarm parameters -------------------------------------------------------

TEST_F(Dispatcher, TimingCodesStoreTheirFieldAndPrintIt) {
    // The member pointers tie a command to the block field it reads and the state variable it
    // stores, so one loop body serves all three commands.
    struct Case {
        int cmd;
        std::int32_t lm48560_cmd_arg::*field;
        std::int32_t AlarmState::*variable;
        std::int32_t value;
        const char *printed;
    };
    const Case cases[] = {
        {LM48560_CMD_SET_ALARM_FREQ, &lm48560_cmd_arg::alarm_freq, &AlarmState::sw_alarm_freq, -3,
         "sw_alarm_freq : -3\n"},
        {LM48560_CMD_SET_ALARM_FREQ, &lm48560_cmd_arg::alarm_freq, &AlarmState::sw_alarm_freq, 2700,
         "sw_alarm_freq : 2700\n"},
        {LM48560_CMD_SET_ALARM_TIME, &lm48560_cmd_arg::alarm_time, &AlarmState::sw_alarm_time,
         INT32_MAX, "sw_alarm_time : 2147483647\n"},
        {LM48560_CMD_SET_ALARM_TIME, &lm48560_cmd_arg::alarm_time, &AlarmState::sw_alarm_time, 0,
         "sw_alarm_time : 0\n"},
        {LM48560_CMD_SET_ALARM_SLEEP_TIME, &lm48560_cmd_arg::alarm_sleep_time,
         &AlarmState::sw_alarm_sleep_time, INT32_MIN, "sw_alarm_sleep_time : -2147483648\n"},
        {LM48560_CMD_SET_ALARM_SLEEP_TIME, &lm48560_cmd_arg::alarm_sleep_time,
         &AlarmState::sw_alarm_sleep_time, 15, "sw_alarm_sleep_time : 15\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "cmd " << c.cmd << ", value " << c.value);
        preset();
        lm48560_cmd_arg arg = pattern_block();
        // The other timing fields keep their own pattern values (1001 to 1005), so a command that
        // read the wrong field would store a recognisably different number.
        arg.*c.field = c.value;
        const lm48560_cmd_arg before = arg;
        // stdout_of returns only the text, so the result comes out through the captured rc.
        // Starting at -1 keeps a call that never ran from passing as success.
        int rc = -1;

        EXPECT_EQ(stdout_of([&] { rc = run(c.cmd, arg); }), c.printed);

        EXPECT_EQ(rc, 0);
        AlarmState expected = pattern_state;
        expected.*c.variable = c.value;
        EXPECT_EQ(fake::alarm_state(), expected);
        EXPECT_EQ(fields(arg), fields(before));
        EXPECT_EQ(fake::log(), Log{});
        EXPECT_EQ(fake::registers(), pattern_registers);
    }
}

TEST_F(Dispatcher, DurationIsStoredByOneCodeAndReadBackByTheOther) {
    lm48560_cmd_arg in = pattern_block();
    in.alarm_duration = -42;
    // Unlike the three timing codes above, this one must print nothing.
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(run(LM48560_CMD_SET_ALARM_DURATION, in), 0); }), "");
    AlarmState expected = pattern_state;
    expected.sw_alarm_duration = -42;
    EXPECT_EQ(fake::alarm_state(), expected);
    lm48560_cmd_arg expected_in = pattern_block();
    expected_in.alarm_duration = -42;
    EXPECT_EQ(fields(in), fields(expected_in));

    // A fresh block holds 1002 as its duration, so a -42 found there afterwards was read from the
    // alarm state.
    lm48560_cmd_arg out = pattern_block();
    EXPECT_EQ(run(LM48560_CMD_GET_ALARM_DURATION, out), 0);
    EXPECT_EQ(fields(out), fields(expected_in));
    EXPECT_EQ(fake::alarm_state(), expected);
    // Nothing has cleared the log since the start, so this covers both the store and the read.
    EXPECT_EQ(fake::log(), Log{});
    EXPECT_EQ(fake::registers(), pattern_registers);
}

// ---- Codes without a command ------------------------------------------------

TEST_F(Dispatcher, CodesWithoutACommandChangeNothing) {
    // 257 and 265 would run commands 1 and 9 if the code were cut to a byte.
    const int codes[] = {0,       15,      16, 20, 21, 255,  256,  257,    265,
                         0x10001, INT_MAX, -1, -2, -9, -255, -247, INT_MIN};
    // The negative codes test the same cut: -255 and -247 have the low bytes 0x01 and 0x09.
    // 0x10001 would become 1 if cut to 16 bits.
    for (const int cmd : codes) {
        SCOPED_TRACE(testing::Message() << "cmd " << cmd);
        preset();
        lm48560_cmd_arg arg = pattern_block();
        int rc = -1;

        EXPECT_EQ(stdout_of([&] { rc = run(cmd, arg); }), "");

        // An unknown code returns 0, not an error, so a caller cannot tell it from a command that
        // ran.
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(fields(arg), fields(pattern_block()));
        EXPECT_EQ(fake::alarm_state(), pattern_state);
        EXPECT_EQ(fake::registers(), pattern_registers);
        EXPECT_EQ(fake::log(), Log{});
    }
}

}  // namespace
