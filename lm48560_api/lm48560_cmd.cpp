// SPDX-License-Identifier: MIT
#include "lm48560_api.h"

#include "platform.h"
#include "siren.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

// Reads a register into get_val.
int get_register(int reg, lm48560_cmd_arg &arg) {
    const int value = i2cget_lm48560(reg);
    if (value < 0) {
        return value;
    }
    arg.get_val = static_cast<std::uint8_t>(value & 0xFF);
    return 0;
}

// Command 9: the flags, then bit 0 of the shutdown register set, bits 1 to 7
// kept.
int alarm_on() {
    sw_alarm_on = 1;
    do_pull_high = 1;
    dual_tone = 0;
    return lm48560_update_register(LM48560_REG_SHUTDOWN, LM48560_SHUTDOWN_SIREN_BIT,
                                   LM48560_SHUTDOWN_SIREN_BIT);
}

// Command 10: the flag, then the whole shutdown register cleared.
int alarm_off() {
    sw_alarm_on = 0;
    return i2cset_lm48560(LM48560_REG_SHUTDOWN, 0x00);
}

// Whether command `cmd` reads or writes its argument block: every command
// but the two switches (codes without a command read nothing).
bool uses_block(int cmd) {
    const bool named =
        (cmd >= LM48560_CMD_GET_SHUTDOWN && cmd <= LM48560_CMD_SET_ALARM_SLEEP_TIME) ||
        (cmd >= LM48560_CMD_ALARM_ON_DUAL_TONE && cmd <= LM48560_CMD_GET_ALARM_DURATION);
    return named && cmd != LM48560_CMD_ALARM_ON && cmd != LM48560_CMD_ALARM_OFF;
}

}  // namespace

int send_lm48560_cmd(std::uint8_t /*reserved*/, int cmd, lm48560_cmd_arg *arg) {
    lm48560_cmd_arg none{};
    if (arg == nullptr) {
        if (uses_block(cmd)) {
            return -EINVAL;
        }
        arg = &none;  // the switches and the codes without a command read no block
    }
    lm48560_cmd_arg &a = *arg;
    switch (cmd) {
    case LM48560_CMD_GET_SHUTDOWN:
        return get_register(LM48560_REG_SHUTDOWN, a);
    case LM48560_CMD_SET_SHUTDOWN:
        // The masked write, then bit 0 settled: it belongs to the siren's operations.
        return siren::write_shutdown(a.set_val);
    case LM48560_CMD_GET_NO_CLIP:
        return get_register(LM48560_REG_NO_CLIP, a);
    case LM48560_CMD_SET_NO_CLIP:
        return i2cset_lm48560(LM48560_REG_NO_CLIP, a.set_val);
    case LM48560_CMD_GET_GAIN:
        return get_register(LM48560_REG_GAIN, a);
    case LM48560_CMD_SET_GAIN:
        return i2cset_lm48560(LM48560_REG_GAIN, a.set_val);
    case LM48560_CMD_GET_TEST_MODE:
        return get_register(LM48560_REG_TEST_MODE, a);
    case LM48560_CMD_SET_TEST_MODE:
        return i2cset_lm48560(LM48560_REG_TEST_MODE, a.set_val);
    case LM48560_CMD_ALARM_ON:
        return alarm_on();
    case LM48560_CMD_ALARM_OFF:
        return alarm_off();
    case LM48560_CMD_GET_ALARM_STATUS:
        a.get_val = static_cast<std::uint8_t>(sw_alarm_on & 0xFF);
        return 0;
    case LM48560_CMD_SET_ALARM_FREQ:
        sw_alarm_freq = a.alarm_freq;
        std::printf("sw_alarm_freq : %d\n", sw_alarm_freq);
        return 0;
    case LM48560_CMD_SET_ALARM_TIME:
        sw_alarm_time = a.alarm_time;
        std::printf("sw_alarm_time : %d\n", sw_alarm_time);
        return 0;
    case LM48560_CMD_SET_ALARM_SLEEP_TIME:
        sw_alarm_sleep_time = a.alarm_sleep_time;
        std::printf("sw_alarm_sleep_time : %d\n", sw_alarm_sleep_time);
        return 0;
    case LM48560_CMD_ALARM_ON_DUAL_TONE:
        sw_alarm_on = 1;
        do_pull_high = 1;
        dual_tone = 1;
        sw_alarm_switch_interval = a.alarm_switch_interval;
        sw_alarm_freq1 = a.alarm_freq1;
        sw_alarm_freq2 = a.alarm_freq2;
        return 0;
    case LM48560_CMD_SET_ALARM_DURATION:
        sw_alarm_duration = a.alarm_duration;
        return 0;
    case LM48560_CMD_GET_ALARM_DURATION:
        a.alarm_duration = sw_alarm_duration;
        return 0;
    default:
        return 0;
    }
}

int lm48560_cmd_register(int cmd) {
    // Register r is read by code 2r+1 and written by code 2r+2.
    return cmd >= LM48560_CMD_GET_SHUTDOWN && cmd <= LM48560_CMD_SET_TEST_MODE ? (cmd - 1) / 2 : -1;
}

int lm48560_get_cmd(int reserved, int cmd) {
    lm48560_cmd_arg arg{};
    const int rc = send_lm48560_cmd(static_cast<std::uint8_t>(reserved), cmd, &arg);
    return rc < 0 ? rc : arg.get_val;
}

int lm48560_set_cmd(int reserved, int cmd, std::uint8_t value) {
    lm48560_cmd_arg arg{};
    arg.set_val = value;
    return send_lm48560_cmd(static_cast<std::uint8_t>(reserved), cmd, &arg);
}
