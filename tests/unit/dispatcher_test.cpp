// SPDX-License-Identifier: MIT
// The chip command layer against the recording fake platform: for each command
// code, which platform calls it makes (register, byte, order), what it does to
// the argument block and to the alarm state, and what it returns when a call
// fails.
//
// Every test starts from a known pattern in the registers, the alarm state and
// the block, and compares all of them afterwards: a command that touches a
// field, a variable or a register it does not name fails the comparison.
#include "fake_platform.h"
#include "lm48560_api.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

namespace {

using fake::AlarmState;
using fake::Event;
using Log = std::vector<Event>;
using Registers = std::array<std::uint8_t, fake::register_count>;

// Four different values, so that a read from the wrong register, or a write to it, shows in the
// comparison.
constexpr Registers pattern_registers = {0x3C, 0x5A, 0x96, 0xE1};

// All values differ, and the three switch variables are neither 0 nor 1, the values the switch
// commands store. A variable that a command leaves alone can thus be told from one it sets.
constexpr AlarmState pattern_state{.sw_alarm_on = 3,
                                   .do_pull_high = 4,
                                   .dual_tone = 5,
                                   .sw_alarm_freq = 2001,
                                   .sw_alarm_time = 2002,
                                   .sw_alarm_sleep_time = 2003,
                                   .sw_alarm_duration = 2004,
                                   .sw_alarm_switch_interval = 2005,
                                   .sw_alarm_freq1 = 0x11,
                                   .sw_alarm_freq2 = 0x22};

// No value here occurs in the registers' or the alarm state's pattern, so a value found in the
// wrong place also tells where it came from.
lm48560_cmd_arg pattern_block() {
    lm48560_cmd_arg arg{};
    arg.get_val = 0xA1;
    arg.set_val = 0xB2;
    arg.alarm_freq = 1001;
    arg.alarm_duration = 1002;
    arg.alarm_time = 1003;
    arg.alarm_sleep_time = 1004;
    arg.alarm_switch_interval = 1005;
    arg.alarm_freq1 = 0xC3;
    arg.alarm_freq2 = 0xD4;
    return arg;
}

// The block's fields, comparable and printable (bytes as numbers).
auto fields(const lm48560_cmd_arg &a) {
    return std::make_tuple(int{a.get_val}, int{a.set_val}, a.alarm_freq, a.alarm_duration,
                           a.alarm_time, a.alarm_sleep_time, a.alarm_switch_interval,
                           int{a.alarm_freq1}, int{a.alarm_freq2});
}

// Alarm state with the three switch variables replaced.
AlarmState switched(AlarmState state, std::int32_t on, std::int32_t pull_high, std::int32_t dual) {
    // The state is passed by value, so callers can hand in pattern_state and get a changed copy.
    // The order is on, pull high, dual: 1, 1, 0 after a plain switch-on and 1, 1, 1 after a dual
    // tone one.
    state.sw_alarm_on = on;
    state.do_pull_high = pull_high;
    state.dual_tone = dual;
    return state;
}

// Returns what the action prints. The action's own result is dropped, so callers that need a
// return code store it through a captured reference.
template <typename Action>
std::string stdout_of(Action action) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Gives each test the known pattern. SetUp runs once per test, not once per table row, so tests
// that loop over cases call preset() again to keep one case from affecting the next.
class Dispatcher : public testing::Test {
protected:
    void SetUp() override { preset(); }

    // The reset comes first because it clears registers and alarm state along with the log and the
    // injected failures. Setting the pattern afterwards adds no log entries, so a test starts with
    // an empty log.
    static void preset() {
        fake::reset();
        for (int reg = 0; reg < fake::register_count; ++reg) {
            fake::set_register(reg, pattern_registers[static_cast<std::size_t>(reg)]);
        }
        fake::set_alarm_state(pattern_state);
    }

    // The reserved byte is the first argument of the command call. It defaults to 0; the register
    // tests also pass 0xFF to show that it has no influence.
    static int run(int cmd, lm48560_cmd_arg &arg, std::uint8_t reserved = 0) {
        return send_lm48560_cmd(reserved, cmd, &arg);
    }
};

// ---- Register codes ---------------------------------------------------------

struct ReadCase {
    int cmd;
    int reg;
};

// FailedReadReturnsTheErrorAndKeepsGetVal indexes its error list by the position in this table, so
// a row added here needs an error added there.
constexpr ReadCase read_cases[] = {
    {LM48560_CMD_GET_SHUTDOWN, LM48560_REG_SHUTDOWN},
    {LM48560_CMD_GET_NO_CLIP, LM48560_REG_NO_CLIP},
    {LM48560_CMD_GET_GAIN, LM48560_REG_GAIN},
    {LM48560_CMD_GET_TEST_MODE, LM48560_REG_TEST_MODE},
};

TEST_F(Dispatcher, ReadCodesReadTheirRegisterIntoGetValOnly) {
    for (const ReadCase &c : read_cases) {
        for (const std::uint8_t reserved : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
            SCOPED_TRACE(testing::Message() << "cmd " << c.cmd << ", reserved " << int{reserved});
            // Needed in every round: the log and the registers would otherwise carry over from the
            // round before.
            preset();
            lm48560_cmd_arg arg = pattern_block();

            EXPECT_EQ(run(c.cmd, arg, reserved), 0);

            // Comparing the whole log proves more than the right value: exactly one platform call
            // was made, to this register, and nothing was written.
            EXPECT_EQ(fake::log(), Log{fake::reg_get(c.reg)});
            lm48560_cmd_arg expected = pattern_block();
            // Only get_val differs from the pattern. For shutdown, 0x3C takes the place of 0xA1
            // and the other eight fields stay.
            expected.get_val = pattern_registers[static_cast<std::size_t>(c.reg)];
            EXPECT_EQ(fields(arg), fields(expected));
            EXPECT_EQ(fake::alarm_state(), pattern_state);
            EXPECT_EQ(fake::registers(), pattern_registers);
        }
    }
}

struct WriteCase {
    int cmd;
    // The platform call the command must make. The register number is repeated below because the
    // test needs it as an index into the expected registers.
    Event call;
    int reg;
    std::uint8_t after;  // the register once the fake has applied the call
};

// The calls of a register write: one, and for the masked write of shutdown,
// made without register 0's lock (as here), the read of bit 0 back that
// fences it against a switch of the siren.
Log with_read_back(const Event &call) {
    // The read back follows only a masked write that succeeded. The tests for failed writes
    // therefore compare the log with the call alone and don't use this function.
    if (call.kind == fake::Kind::reg_mask) {
        return Log{call, fake::reg_get(0)};
    }
    return Log{call};
}

// set_val of the pattern block is 0xB2; register 0 holds 0x3C, so the masked
// write leaves 0x32 there.
const WriteCase write_cases[] = {
    {LM48560_CMD_SET_SHUTDOWN, fake::reg_mask(0, 0xB2), 0, 0x32},
    {LM48560_CMD_SET_NO_CLIP, fake::reg_set(1, 0xB2), 1, 0xB2},
    {LM48560_CMD_SET_GAIN, fake::reg_set(2, 0xB2), 2, 0xB2},
    {LM48560_CMD_SET_TEST_MODE, fake::reg_set(3, 0xB2), 3, 0xB2},
};

TEST_F(Dispatcher, WriteCodesWriteSetValToTheirRegisterWithOneCall) {
    for (const WriteCase &c : write_cases) {
        for (const std::uint8_t reserved : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
            SCOPED_TRACE(testing::Message() << "cmd " << c.cmd << ", reserved " << int{reserved});
            preset();
            lm48560_cmd_arg arg = pattern_block();

            EXPECT_EQ(run(c.cmd, arg, reserved), 0);

            EXPECT_EQ(fake::log(), with_read_back(c.call));
            // A write command only reads the block; set_val and everything around it must come
            // back unchanged.
            EXPECT_EQ(fields(arg), fields(pattern_block()));
            EXPECT_EQ(fake::alarm_state(), pattern_state);
            Registers expected = pattern_registers;
            // Replacing one element leaves the other three at their pattern, so a write that
            // strays to a second register fails. For shutdown the element goes from 0x3C to 0x32,
            // since only bits 1 to 3 come from 0xB2.
            expected[static_cast<std::size_t>(c.reg)] = c.after;
            EXPECT_EQ(fake::registers(), expected);
        }
    }
}

// ---- Switching the alarm ----------------------------------------------------

TEST_F(Dispatcher, AlarmOnSetsBitZeroOfShutdownKeepingTheOthers) {
    struct Case {
        std::uint8_t before;
        std::uint8_t written;
    };
    // The written value is the old one with bit 0 set: 0x04 gives 0x05. In the rows where the bit
    // is set already, 0x05 and 0xFF, the same value is still written.
    const Case cases[] = {{0x00, 0x01}, {0x04, 0x05}, {0x05, 0x05}, {0xFE, 0xFF}, {0xFF, 0xFF}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "shutdown register 0x" << std::hex << int{c.before});
        preset();
        fake::set_register(LM48560_REG_SHUTDOWN, c.before);
        lm48560_cmd_arg arg = pattern_block();

        EXPECT_EQ(run(LM48560_CMD_ALARM_ON, arg), 0);

        // The read has to come before the write, since the bits to keep are known only from the
        // chip.
        EXPECT_EQ(fake::log(), (Log{fake::reg_get(0), fake::reg_set(0, c.written)}));
        // Switching on also sets do_pull_high and clears dual_tone, so a plain switch-on ends an
        // earlier dual tone mode.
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
    // The alarm state is undone between the two calls while the register keeps 0x05. The second
    // call must set the state again, and may not skip its work because the chip already has bit 0
    // set.
    fake::set_alarm_state(switched(pattern_state, 0, 0, 1));

    EXPECT_EQ(run(LM48560_CMD_ALARM_ON, arg), 0);

    // The log isn't cleared in between, so it holds both calls: a read and a write each, the
    // second write with an unchanged value.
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
        // Bits other than bit 0 are set here, so that writing zero to the whole register can be
        // told from clearing the siren's bit alone.
        fake::set_register(LM48560_REG_SHUTDOWN, 0xF1);
        lm48560_cmd_arg arg = pattern_block();
        ASSERT_EQ(run(on_cmd, arg), 0);
        // The expected state is built from what the switch-on left, because dual_tone differs
        // between the two rounds: 0 after the plain command, 1 after the dual tone one.
        const AlarmState on = fake::alarm_state();
        fake::clear_log();

        EXPECT_EQ(run(LM48560_CMD_ALARM_OFF, arg), 0);

        // There is no read before this write. Unlike switching on, switching off doesn't preserve
        // the other bits of shutdown, and 0xF1 ends up as 0x00.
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
    // A negative interval shows that the value is passed on as it stands, without a range check.
    arg.alarm_switch_interval = -7;

    EXPECT_EQ(run(LM48560_CMD_ALARM_ON_DUAL_TONE, arg), 0);

    // An empty log: this command prepares the alarm variables only, and bit 0 of shutdown isn't
    // set by it.
    EXPECT_EQ(fake::log(), Log{});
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
        // Commands to run in this order before the status is asked for; the last one decides the
        // result.
        std::vector<int> before;
        std::uint8_t status;
    };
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
        // Snapshot taken after the switch commands, to prove that asking for the status changes
        // nothing.
        const AlarmState state = fake::alarm_state();
        fake::clear_log();

        EXPECT_EQ(run(LM48560_CMD_GET_ALARM_STATUS, arg), 0);

        lm48560_cmd_arg expected = pattern_block();
        expected.get_val = c.status;
        EXPECT_EQ(fields(arg), fields(expected));
        EXPECT_EQ(fake::log(), Log{});
        EXPECT_EQ(fake::alarm_state(), state);
        fake::clear_log();
        // The wrapper must give the same status as its return value, again without a call to the
        // chip.
        EXPECT_EQ(lm48560_get_cmd(0, LM48560_CMD_GET_ALARM_STATUS), c.status);
        EXPECT_EQ(fake::log(), Log{});
    }
}

TEST_F(Dispatcher, StatusIsTheLowByteOfTheFlag) {
    struct Case {
        std::int32_t flag;
        std::uint8_t status;
    };
    // The flag is 32 bits wide but the status is one byte, so the upper bits are lost. 0x101 gives
    // 1, -1 gives 0xFF, and 0x100 and -256 give 0 although the flag isn't zero.
    const Case cases[] = {{0, 0},     {1, 1},    {0x100, 0},     {0x101, 1},        {0x1FF, 0xFF},
                          {-1, 0xFF}, {-256, 0}, {INT32_MIN, 0}, {0x7FFF0080, 0x80}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "sw_alarm_on 0x" << std::hex << c.flag);
        preset();
        // Sets the platform's variable directly; the other alarm variables keep their pattern.
        sw_alarm_on = c.flag;
        lm48560_cmd_arg arg = pattern_block();

        EXPECT_EQ(run(LM48560_CMD_GET_ALARM_STATUS, arg), 0);

        EXPECT_EQ(int{arg.get_val}, int{c.status});
        EXPECT_EQ(sw_alarm_on, c.flag);
    }
}

// ---- Alarm parameters -------------------------------------------------------

TEST_F(Dispatcher, TimingCodesStoreTheirFieldAndPrintIt) {
    struct Case {
        int cmd;
        // Pointers to members let one loop serve all three commands: each row names the block
        // field that is the source and the alarm variable that is the target.
        std::int32_t lm48560_cmd_arg::*field;
        std::int32_t AlarmState::*variable;
        std::int32_t value;
        const char *printed;
    };
    // The values include zero, negative numbers and both ends of the 32-bit range; each must be
    // stored and printed without being clamped or refused.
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
        arg.*c.field = c.value;
        // Copied after the field was changed, so the later comparison shows whether the command
        // itself altered the block.
        const lm48560_cmd_arg before = arg;
        // Starts at -1 so that the check for 0 fails if the command never ran.
        int rc = -1;

        EXPECT_EQ(stdout_of([&] { rc = run(c.cmd, arg); }), c.printed);

        EXPECT_EQ(rc, 0);
        AlarmState expected = pattern_state;
        // Exactly one variable may change. A command that stored its value under a neighbouring
        // name would fail here even if it printed the right text.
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
    // Unlike the three timing commands, setting the duration prints nothing.
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(run(LM48560_CMD_SET_ALARM_DURATION, in), 0); }), "");
    AlarmState expected = pattern_state;
    expected.sw_alarm_duration = -42;
    EXPECT_EQ(fake::alarm_state(), expected);
    lm48560_cmd_arg expected_in = pattern_block();
    expected_in.alarm_duration = -42;
    EXPECT_EQ(fields(in), fields(expected_in));

    // A fresh block, whose duration is 1002 again, so the -42 found in it afterwards can only come
    // from the alarm state. The block expected for the first command serves for the second too, as
    // only alarm_duration differs from the pattern.
    lm48560_cmd_arg out = pattern_block();
    EXPECT_EQ(run(LM48560_CMD_GET_ALARM_DURATION, out), 0);
    EXPECT_EQ(fields(out), fields(expected_in));
    EXPECT_EQ(fake::alarm_state(), expected);
    EXPECT_EQ(fake::log(), Log{});
    EXPECT_EQ(fake::registers(), pattern_registers);
}

// ---- Codes without a command ------------------------------------------------

TEST_F(Dispatcher, CodesWithoutACommandChangeNothing) {
    // 257 and 265 would run commands 1 and 9 if the code were cut to a byte.
    const int codes[] = {0,       15,      16, 20, 21, 255,  256,  257,    265,
                         0x10001, INT_MAX, -1, -2, -9, -255, -247, INT_MIN};
    // The negative codes -255 and -247 also have the low bytes 1 and 9, and 0x10001 would be 1 if
    // cut to 16 bits. The code has to be compared at its full width.
    for (const int cmd : codes) {
        SCOPED_TRACE(testing::Message() << "cmd " << cmd);
        preset();
        lm48560_cmd_arg arg = pattern_block();
        int rc = -1;

        EXPECT_EQ(stdout_of([&] { rc = run(cmd, arg); }), "");

        // An unknown code counts as success, so a caller can't tell from the return value that
        // nothing was done.
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(fields(arg), fields(pattern_block()));
        EXPECT_EQ(fake::alarm_state(), pattern_state);
        EXPECT_EQ(fake::registers(), pattern_registers);
        EXPECT_EQ(fake::log(), Log{});
    }
}

// ---- Failed platform calls --------------------------------------------------

TEST_F(Dispatcher, FailedReadReturnsTheErrorAndKeepsGetVal) {
    // One error per read command, all different, so that a fixed error code in place of the
    // platform's own would be noticed.
    const int errors[] = {-EIO, -ENXIO, -EREMOTEIO, -ETIMEDOUT};
    for (std::size_t i = 0; i < std::size(read_cases); ++i) {
        const ReadCase &c = read_cases[i];
        SCOPED_TRACE(testing::Message() << "cmd " << c.cmd);
        preset();
        fake::fail_read(c.reg, errors[i]);
        lm48560_cmd_arg arg = pattern_block();

        EXPECT_EQ(run(c.cmd, arg), errors[i]);

        EXPECT_EQ(fake::log(), Log{fake::reg_get(c.reg)});
        // get_val keeps 0xA1 after a failed read: the negative error code must not be cut to a
        // byte and stored as if it were a register value.
        EXPECT_EQ(fields(arg), fields(pattern_block()));
        EXPECT_EQ(fake::alarm_state(), pattern_state);

        fake::clear_log();
        // The injected failure outlives clear_log(), so the wrapper meets it as well. It returns
        // the error in the same int that otherwise carries the byte; errors are negative, bytes
        // are 0 to 255.
        EXPECT_EQ(lm48560_get_cmd(0, c.cmd), errors[i]);
        EXPECT_EQ(fake::log(), Log{fake::reg_get(c.reg)});
    }
}

TEST_F(Dispatcher, FailedWriteReturnsTheError) {
    for (const WriteCase &c : write_cases) {
        SCOPED_TRACE(testing::Message() << "cmd " << c.cmd);
        preset();
        // This failure applies to plain and masked writes alike, so one loop covers all four
        // commands.
        fake::fail_write(c.reg, -EREMOTEIO);
        lm48560_cmd_arg arg = pattern_block();

        EXPECT_EQ(run(c.cmd, arg), -EREMOTEIO);

        // For shutdown this also shows that the read back of bit 0 is left out once the masked
        // write has failed.
        EXPECT_EQ(fake::log(), Log{c.call});
        EXPECT_EQ(fields(arg), fields(pattern_block()));
        EXPECT_EQ(fake::registers(), pattern_registers);

        fake::clear_log();
        // The value equals set_val of the pattern block, so the same expected call fits the
        // wrapper.
        EXPECT_EQ(lm48560_set_cmd(0, c.cmd, 0xB2), -EREMOTEIO);
        EXPECT_EQ(fake::log(), Log{c.call});
    }
}

TEST_F(Dispatcher, MaskedWriteFailingOnItsReadReturnsTheError) {
    // A masked write has to read the register before it can combine the bits, so a failing read
    // makes it fail as well. The fake logs this as one masked call, without a separate read.
    fake::fail_read(LM48560_REG_SHUTDOWN, -ENXIO);
    lm48560_cmd_arg arg = pattern_block();

    EXPECT_EQ(run(LM48560_CMD_SET_SHUTDOWN, arg), -ENXIO);

    EXPECT_EQ(fake::log(), Log{fake::reg_mask(0, 0xB2)});
    EXPECT_EQ(fake::registers(), pattern_registers);
}

TEST_F(Dispatcher, AlarmOnWithAFailedReadSetsTheStateButWritesNothing) {
    fake::fail_read(LM48560_REG_SHUTDOWN, -EIO);
    lm48560_cmd_arg arg = pattern_block();

    EXPECT_EQ(run(LM48560_CMD_ALARM_ON, arg), -EIO);

    EXPECT_EQ(fake::log(), Log{fake::reg_get(0)});
    // The alarm variables are set although the chip couldn't be read, and they aren't rolled back.
    // After this error sw_alarm_on is 1 while the register is unchanged, so the status command
    // would report the alarm as on.
    EXPECT_EQ(fake::alarm_state(), switched(pattern_state, 1, 1, 0));
    EXPECT_EQ(fake::registers(), pattern_registers);
    EXPECT_EQ(fields(arg), fields(pattern_block()));
}

TEST_F(Dispatcher, AlarmOnWithAFailedWriteReturnsTheError) {
    fake::fail_write(LM48560_REG_SHUTDOWN, -EREMOTEIO);
    lm48560_cmd_arg arg = pattern_block();

    EXPECT_EQ(run(LM48560_CMD_ALARM_ON, arg), -EREMOTEIO);

    // The pattern's 0x3C with bit 0 set is 0x3D. The attempt is in the log even though the
    // register keeps its old value.
    EXPECT_EQ(fake::log(), (Log{fake::reg_get(0), fake::reg_set(0, 0x3D)}));
    EXPECT_EQ(fake::alarm_state(), switched(pattern_state, 1, 1, 0));
    EXPECT_EQ(fake::registers(), pattern_registers);
}

TEST_F(Dispatcher, AlarmOffWithAFailedWriteStillClearsTheFlag) {
    // All three switch variables start at 1, so the test can see that only sw_alarm_on is cleared.
    fake::set_alarm_state(switched(pattern_state, 1, 1, 1));
    fake::fail_write(LM48560_REG_SHUTDOWN, -EIO);
    lm48560_cmd_arg arg = pattern_block();

    EXPECT_EQ(run(LM48560_CMD_ALARM_OFF, arg), -EIO);

    EXPECT_EQ(fake::log(), Log{fake::reg_set(0, 0x00)});
    // The flag goes to 0 whether or not the chip accepts the write, so the status reads as off
    // even where the register was not cleared.
    EXPECT_EQ(fake::alarm_state(), switched(pattern_state, 0, 1, 1));
    EXPECT_EQ(fake::registers(), pattern_registers);
}

// ---- The byte-sized wrappers ------------------------------------------------

TEST_F(Dispatcher, GetCmdReturnsTheWholeByte) {
    // 0xFF and 0x80 have the top bit set. They must come back as 255 and 128; a sign extension
    // would turn them into negative numbers, which callers take for errors.
    const Registers bytes = {0xFF, 0x80, 0x00, 0x7F};
    for (int reg = 0; reg < fake::register_count; ++reg) {
        fake::set_register(reg, bytes[static_cast<std::size_t>(reg)]);
    }
    for (const ReadCase &c : read_cases) {
        SCOPED_TRACE(testing::Message() << "cmd " << c.cmd);
        fake::clear_log();

        EXPECT_EQ(lm48560_get_cmd(0x5A, c.cmd), bytes[static_cast<std::size_t>(c.reg)]);

        EXPECT_EQ(fake::log(), Log{fake::reg_get(c.reg)});
    }
}

TEST_F(Dispatcher, SetCmdWritesTheGivenByte) {
    struct Case {
        int cmd;
        std::uint8_t value;
        Event call;
    };
    const Case cases[] = {
        {LM48560_CMD_SET_SHUTDOWN, 0xFF, fake::reg_mask(0, 0xFF)},
        {LM48560_CMD_SET_NO_CLIP, 0x00, fake::reg_set(1, 0x00)},
        {LM48560_CMD_SET_GAIN, 0x80, fake::reg_set(2, 0x80)},
        {LM48560_CMD_SET_TEST_MODE, 0x7F, fake::reg_set(3, 0x7F)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "cmd " << c.cmd);
        // Only the log is cleared here. The registers keep what earlier rows wrote, so that the
        // comparison after the loop can check all four writes together.
        fake::clear_log();

        EXPECT_EQ(lm48560_set_cmd(0x5A, c.cmd, c.value), 0);

        EXPECT_EQ(fake::log(), with_read_back(c.call));
    }
    // Bit 0 of shutdown stays as the chip holds it.
    EXPECT_EQ(fake::registers(), (Registers{0x3E, 0x00, 0x80, 0x7F}));
    EXPECT_EQ(fake::alarm_state(), pattern_state);
}

// ---- The fake itself --------------------------------------------------------
// The tests above rely on these behaviours of the fake.

TEST(FakePlatform, MaskedWriteKeepsTheReservedBitsAndLogsOneCall) {
    // These tests don't use the fixture, so they have to put the fake into a known state
    // themselves.
    fake::reset();
    fake::set_register(0, 0xA5);

    // Bits 1 to 3 come from the new value, the rest from the register: 0xA5 keeps its upper half
    // and its bit 0, takes 110 from 0x3C, and becomes 0xAD.
    EXPECT_EQ(i2cset_lm48560_mask(0, 0x3C), 0);
    EXPECT_EQ(fake::register_value(0), 0xAD);

    fake::fail_write(0, -EIO);
    EXPECT_EQ(i2cset_lm48560_mask(0, 0x00), -EIO);
    EXPECT_EQ(fake::register_value(0), 0xAD);
    // An error of 0 removes the injected write failure, so the next masked write can fail only
    // through its read.
    fake::fail_write(0, 0);
    fake::fail_read(0, -ENXIO);
    EXPECT_EQ(i2cset_lm48560_mask(0, 0x00), -ENXIO);
    EXPECT_EQ(i2cget_lm48560(0), -ENXIO);
    EXPECT_EQ(fake::register_value(0), 0xAD);

    // Failed calls are logged like successful ones, and the read inside a masked write has no
    // entry of its own. The tests for failed commands depend on both.
    EXPECT_EQ(fake::log(), (Log{fake::reg_mask(0, 0x3C), fake::reg_mask(0, 0x00),
                                fake::reg_mask(0, 0x00), fake::reg_get(0)}));
}

TEST(FakePlatform, StoreKeepsValuesAndReportsMissingKeysWithErrnoZero) {
    fake::reset();
    fake::set_key("preset", "1");

    // A nonzero errno beforehand, so the zero seen after the lookup must have been set by it. That
    // zero separates a missing key from a failed read, as both return a null pointer.
    errno = EBADF;
    EXPECT_EQ(zemoNvramConfig_get("missing"), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_STREQ(zemoNvramConfig_get("preset"), "1");
    EXPECT_EQ(zemoNvramConfig_set("k", "0x1F"), 0);
    EXPECT_EQ(fake::key_value("k"), "0x1F");
    // A key with an equals sign in it and an empty key are refused with -EINVAL.
    EXPECT_EQ(zemoNvramConfig_set("a=b", "v"), -EINVAL);
    EXPECT_EQ(zemoNvramConfig_set("", "v"), -EINVAL);

    // An injected failure hides the stored value from the lookup but doesn't remove it:
    // key_value() still finds 0x1F after the failed get and the failed set.
    fake::fail_get("k", -EUCLEAN);
    fake::fail_set("k", -ENOSPC);
    EXPECT_EQ(zemoNvramConfig_get("k"), nullptr);
    EXPECT_EQ(errno, EUCLEAN);
    EXPECT_EQ(zemoNvramConfig_set("k", "0x20"), -ENOSPC);
    EXPECT_EQ(fake::key_value("k"), "0x1F");

    // Refused and failed calls appear in the log too, in call order, while set_key() and
    // key_value() leave no entry.
    EXPECT_EQ(fake::log(),
              (Log{fake::nvram_get("missing"), fake::nvram_get("preset"),
                   fake::nvram_set("k", "0x1F"), fake::nvram_set("a=b", "v"),
                   fake::nvram_set("", "v"), fake::nvram_get("k"), fake::nvram_set("k", "0x20")}));
}

// Makes a change of each kind first: registers, failures, a stored key, the alarm state and a log
// entry. Without them the checks after the reset would pass on a fake that was still fresh.
TEST(FakePlatform, ResetClearsEverything) {
    fake::set_register(3, 0x42);
    fake::fail_read(1, -EIO);
    fake::fail_write(2, -EIO);
    fake::set_key("k", "v");
    fake::fail_set("x", -ENOSPC);
    fake::set_alarm_state(pattern_state);
    (void)i2cget_lm48560(0);

    fake::reset();

    // Compared before the platform calls further down, since those add entries of their own.
    EXPECT_EQ(fake::log(), Log{});
    EXPECT_EQ(fake::registers(), Registers{});
    EXPECT_EQ(fake::key_value("k"), std::nullopt);
    EXPECT_EQ(fake::alarm_state(), AlarmState{});
    // Injected failures can't be looked up, so the calls that were set to fail are made again;
    // their success shows that the reset removed them.
    EXPECT_EQ(i2cget_lm48560(1), 0);
    EXPECT_EQ(i2cset_lm48560(2, 0x01), 0);
    EXPECT_EQ(zemoNvramConfig_set("x", "y"), 0);
}

}  // namespace
