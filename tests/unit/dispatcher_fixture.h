// SPDX-License-Identifier: MIT
// The dispatcher's tests' fixture: every test starts from a known pattern in
// the registers, the alarm state and the argument block, and compares all of
// them afterwards, so that a command that touches a field, a variable or a
// register it does not name fails the comparison.
#ifndef LM48560_TESTS_DISPATCHER_FIXTURE_H
#define LM48560_TESTS_DISPATCHER_FIXTURE_H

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
#include "capture.h"
#include "fake_platform.h"
#include "lm48560_api.h"
#include "platform.h"

namespace dispatcher_fixture {

using fake::AlarmState;
using fake::Event;
using Log = std::vector<Event>;
using Registers = std::array<std::uint8_t, fake::register_count>;

constexpr Registers pattern_registers = {0x3C, 0x5A, 0x96, 0xE1};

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

inline lm48560_cmd_arg pattern_block() {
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
inline auto fields(const lm48560_cmd_arg &a) {
    return std::make_tuple(int{a.get_val}, int{a.set_val}, a.alarm_freq, a.alarm_duration,
                           a.alarm_time, a.alarm_sleep_time, a.alarm_switch_interval,
                           int{a.alarm_freq1}, int{a.alarm_freq2});
}

// Alarm state with the three switch variables replaced.
inline AlarmState switched(AlarmState state, std::int32_t on, std::int32_t pull_high,
                           std::int32_t dual) {
    state.sw_alarm_on = on;
    state.do_pull_high = pull_high;
    state.dual_tone = dual;
    return state;
}

using capture::stdout_of;

class Dispatcher : public testing::Test {
protected:
    void SetUp() override { preset(); }

    static void preset() {
        fake::reset();
        for (int reg = 0; reg < fake::register_count; ++reg) {
            fake::set_register(reg, pattern_registers[static_cast<std::size_t>(reg)]);
        }
        fake::set_alarm_state(pattern_state);
    }

    static int run(int cmd, lm48560_cmd_arg &arg, std::uint8_t reserved = 0) {
        return send_lm48560_cmd(reserved, cmd, &arg);
    }
};

}  // namespace dispatcher_fixture

#endif
