// SPDX-License-Identifier: MIT
// The chip command layer against the recording fake platform: the register
// codes, failed platform calls, the byte-sized wrappers and a NULL block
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

// ---- Register codes ---------------------------------------------------------

struct ReadCase {
    int cmd;
    int reg;
};

// The failed-read test pairs these rows with its error codes by index, so a row added here needs
// an error added there.
constexpr ReadCase read_cases[] = {
    {LM48560_CMD_GET_SHUTDOWN, LM48560_REG_SHUTDOWN},
    {LM48560_CMD_GET_NO_CLIP, LM48560_REG_NO_CLIP},
    {LM48560_CMD_GET_GAIN, LM48560_REG_GAIN},
    {LM48560_CMD_GET_TEST_MODE, LM48560_REG_TEST_MODE},
};

TEST_F(Dispatcher, ReadCodesReadTheirRegisterIntoGetValOnly) {
    for (const ReadCase &c : read_cases) {
        // The first argument must have no effect, so both extremes of the byte have to give the
        // same result.
        for (const std::uint8_t reserved : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
            SCOPED_TRACE(testing::Message() << "cmd " << c.cmd << ", reserved " << int{reserved});
            preset();
            lm48560_cmd_arg arg = pattern_block();

            EXPECT_EQ(run(c.cmd, arg, reserved), 0);

            EXPECT_EQ(fake::log(), Log{fake::reg_get(c.reg)});
            lm48560_cmd_arg expected = pattern_block();
            // The four pattern bytes differ from one another and from the block's 0xA1, so a read
            // of the wrong register, or none at all, shows in get_val.
            expected.get_val = pattern_registers[static_cast<std::size_t>(c.reg)];
            EXPECT_EQ(fields(arg), fields(expected));
            EXPECT_EQ(fake::alarm_state(), pattern_state);
            EXPECT_EQ(fake::registers(), pattern_registers);
        }
    }
}

// One row gives the platform call a code must make and the register's content afterwards; the two
// differ for the masked write, whose call carries the unmasked value.
struct WriteCase {
    int cmd;
    Event call;
    int reg;
    std::uint8_t after;  // the register once the fake has applied the call
};

// A register write makes one call. (The masked write of shutdown reads bit
// 0 back only to put it as a recorded switch of the siren left it; with none
// since the restart, as here, bit 0 is as the chip holds it.)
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

            // A masked write is logged as a single event with the full 0xB2; the read and write it
            // implies do not appear separately.
            EXPECT_EQ(fake::log(), Log{c.call});
            EXPECT_EQ(fields(arg), fields(pattern_block()));
            EXPECT_EQ(fake::alarm_state(), pattern_state);
            Registers expected = pattern_registers;
            // For shutdown, 0x3C keeps its upper half 0x3 and its clear bit 0, and bits 1 to 3
            // come from 0xB2, which gives 0x32. The other registers take 0xB2 whole.
            expected[static_cast<std::size_t>(c.reg)] = c.after;
            EXPECT_EQ(fake::registers(), expected);
        }
    }
}

// ---- Failed platform calls --------------------------------------------------

TEST_F(Dispatcher, FailedReadReturnsTheErrorAndKeepsGetVal) {
    // A different error for each row shows that the platform's own code is passed on, not a fixed
    // one. There must be at least as many as rows in read_cases.
    const int errors[] = {-EIO, -ENXIO, -EREMOTEIO, -ETIMEDOUT};
    for (std::size_t i = 0; i < std::size(read_cases); ++i) {
        const ReadCase &c = read_cases[i];
        SCOPED_TRACE(testing::Message() << "cmd " << c.cmd);
        preset();
        fake::fail_read(c.reg, errors[i]);
        lm48560_cmd_arg arg = pattern_block();

        EXPECT_EQ(run(c.cmd, arg), errors[i]);

        EXPECT_EQ(fake::log(), Log{fake::reg_get(c.reg)});
        // get_val still holds 0xA1: a failed read must not store the negative result cut to a
        // byte.
        EXPECT_EQ(fields(arg), fields(pattern_block()));
        EXPECT_EQ(fake::alarm_state(), pattern_state);

        fake::clear_log();
        // The wrapper returns an int, so a negative error stays distinct from the register values
        // 0 to 255.
        EXPECT_EQ(lm48560_get_cmd(0, c.cmd), errors[i]);
        EXPECT_EQ(fake::log(), Log{fake::reg_get(c.reg)});
    }
}

TEST_F(Dispatcher, FailedWriteReturnsTheError) {
    for (const WriteCase &c : write_cases) {
        SCOPED_TRACE(testing::Message() << "cmd " << c.cmd);
        preset();
        fake::fail_write(c.reg, -EREMOTEIO);
        lm48560_cmd_arg arg = pattern_block();

        EXPECT_EQ(run(c.cmd, arg), -EREMOTEIO);

        // The fake logs the attempt even though it fails, while the registers below keep their
        // pattern.
        EXPECT_EQ(fake::log(), Log{c.call});
        EXPECT_EQ(fields(arg), fields(pattern_block()));
        EXPECT_EQ(fake::registers(), pattern_registers);

        fake::clear_log();
        // The value equals set_val in the pattern block, so the same expected event fits both ways
        // of sending the command.
        EXPECT_EQ(lm48560_set_cmd(0, c.cmd, 0xB2), -EREMOTEIO);
        EXPECT_EQ(fake::log(), Log{c.call});
    }
}

TEST_F(Dispatcher, MaskedWriteFailingOnItsReadReturnsTheError) {
    // A masked write has to read the register before it can merge the bits, so a read failure
    // reaches a command that only writes from the caller's view.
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

    // The log ends at the read: without the old value there is nothing to set bit 0 in, so no
    // write may follow.
    EXPECT_EQ(fake::log(), Log{fake::reg_get(0)});
    // The alarm state changes although the command returns an error, and it is not rolled back. A
    // caller that sees -EIO must still expect the alarm flag to be on.
    EXPECT_EQ(fake::alarm_state(), switched(pattern_state, 1, 1, 0));
    EXPECT_EQ(fake::registers(), pattern_registers);
    EXPECT_EQ(fields(arg), fields(pattern_block()));
}

TEST_F(Dispatcher, AlarmOnWithAFailedWriteReturnsTheError) {
    fake::fail_write(LM48560_REG_SHUTDOWN, -EREMOTEIO);
    lm48560_cmd_arg arg = pattern_block();

    EXPECT_EQ(run(LM48560_CMD_ALARM_ON, arg), -EREMOTEIO);

    // The value attempted is 0x3C | 0x01 = 0x3D, but the register keeps 0x3C because the write
    // fails.
    EXPECT_EQ(fake::log(), (Log{fake::reg_get(0), fake::reg_set(0, 0x3D)}));
    EXPECT_EQ(fake::alarm_state(), switched(pattern_state, 1, 1, 0));
    EXPECT_EQ(fake::registers(), pattern_registers);
}

TEST_F(Dispatcher, AlarmOffWithAFailedWriteStillClearsTheFlag) {
    // All three start at 1, so the result 0, 1, 1 shows that only the flag is cleared, even when
    // the chip refuses the write.
    fake::set_alarm_state(switched(pattern_state, 1, 1, 1));
    fake::fail_write(LM48560_REG_SHUTDOWN, -EIO);
    lm48560_cmd_arg arg = pattern_block();

    EXPECT_EQ(run(LM48560_CMD_ALARM_OFF, arg), -EIO);

    EXPECT_EQ(fake::log(), Log{fake::reg_set(0, 0x00)});
    EXPECT_EQ(fake::alarm_state(), switched(pattern_state, 0, 1, 1));
    EXPECT_EQ(fake::registers(), pattern_registers);
}

// ---- The byte-sized wrappers ------------------------------------------------

TEST_F(Dispatcher, GetCmdReturnsTheWholeByte) {
    // 0xFF and 0x80 would turn negative if the byte were taken as signed, and so look like errors;
    // 0x00 must come back as an ordinary value.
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
    // There is no preset between the cases: each writes a different register, and the results add
    // up for the check after the loop. There 0xFF masked onto 0x3C leaves 0x3E.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "cmd " << c.cmd);
        fake::clear_log();

        EXPECT_EQ(lm48560_set_cmd(0x5A, c.cmd, c.value), 0);

        EXPECT_EQ(fake::log(), Log{c.call});
    }
    // Bit 0 of shutdown stays as the chip holds it.
    EXPECT_EQ(fake::registers(), (Registers{0x3E, 0x00, 0x80, 0x7F}));
    EXPECT_EQ(fake::alarm_state(), pattern_state);
}

// ---- Commands without a block -----------------------------------------------

// A NULL block: the commands that read or write it refuse it; the switches and
// the codes without a command, which read none, run as with a block.
TEST_F(Dispatcher, NullBlockIsRefusedByEveryCommandThatUsesOne) {
    // Runs through all the codes from 1 to 19 and a little past both ends, so the gap at 15 and 16
    // and the outer limits are covered.
    for (int cmd = -1; cmd <= 21; ++cmd) {
        SCOPED_TRACE(testing::Message() << "cmd " << cmd);
        preset();
        // Switching on with dual tone is left out on purpose: it takes the interval and both tones
        // from the block, so it must refuse a null one.
        const bool switch_code = cmd == LM48560_CMD_ALARM_ON || cmd == LM48560_CMD_ALARM_OFF;
        const bool no_command = cmd < 1 || cmd == 15 || cmd == 16 || cmd > 19;
        const int rc = send_lm48560_cmd(0, cmd, nullptr);
        if (switch_code || no_command) {
            // Only the result is compared here, since the two switch codes do change the state and
            // the chip.
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_EQ(rc, -EINVAL);
            // The refusal has to come before any effect: no platform call, and state and registers
            // as preset left them.
            EXPECT_EQ(fake::log(), Log{});
            EXPECT_EQ(fake::alarm_state(), pattern_state);
            EXPECT_EQ(fake::registers(), pattern_registers);
        }
    }
}

}  // namespace
