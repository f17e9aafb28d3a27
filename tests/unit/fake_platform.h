// SPDX-License-Identifier: MIT
// A recording fake of the platform layer, linked in place of the real one.
//
// It defines the register functions of platform.h (over four in-memory
// registers) and the store's get/set (over an in-memory map); the alarm-state
// variables are the platform's own (alarm_state.cpp), reset here. Every call is appended to an
// event log, so a test sees exactly which platform function the code under test called, in which
// order and with which arguments. A register read or write, or a key's get or set, can be made to
// fail with a chosen negative errno.
#ifndef LM48560_TESTS_FAKE_PLATFORM_H
#define LM48560_TESTS_FAKE_PLATFORM_H

#include "platform.h"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace fake {

enum class Kind : std::uint8_t {
    reg_get,    // i2cget_lm48560(reg)
    reg_set,    // i2cset_lm48560(reg, byte)
    reg_mask,   // i2cset_lm48560_mask(reg, byte): one event, no separate get/set
    nvram_get,  // zemoNvramConfig_get(key)
    nvram_set,  // zemoNvramConfig_set(key, value)
};

struct Event {
    Kind kind = Kind::reg_get;
    int reg = -1;           // register calls only
    std::uint8_t byte = 0;  // the byte passed to reg_set and reg_mask
    std::string key;        // store calls only
    std::string value;      // the value passed to nvram_set

    bool operator==(const Event &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Event &event);

// Expected events, for comparing with log().
Event reg_get(int reg);
Event reg_set(int reg, std::uint8_t byte);
Event reg_mask(int reg, std::uint8_t byte);
Event nvram_get(std::string key);
Event nvram_set(std::string key, std::string value);

inline constexpr int register_count = LM48560_REGISTER_COUNT;

// Clears the registers (to 0x00), the store, the log, the injected failures and
// all ten alarm-state variables (to 0).
void reset();

// The calls made since the last reset() or clear_log(), in order.
const std::vector<Event> &log();
void clear_log();

// Presets or inspects a register (index 0 to 3) without logging a call.
void set_register(int reg, std::uint8_t byte);
std::uint8_t register_value(int reg);
std::array<std::uint8_t, register_count> registers();

// From now on, reads (i2cget_lm48560, and the read of a masked write) or writes
// (i2cset_lm48560, and the write of a masked write) of `reg` return `error`, a
// negative errno, and change nothing. An error of 0 makes them succeed again.
void fail_read(int reg, int error);
void fail_write(int reg, int error);

// Presets or inspects the store without logging a call. A key without value
// reads as std::nullopt.
void set_key(const std::string &key, const std::string &value);
std::optional<std::string> key_value(const std::string &key);

// From now on, zemoNvramConfig_get(key) returns NULL with errno -error, or
// zemoNvramConfig_set(key, ...) returns `error` and stores nothing. An error of
// 0 makes them succeed again.
void fail_get(const std::string &key, int error);
void fail_set(const std::string &key, int error);

// The committed copy, which zemoNvramConfig_get_committed reads (its calls
// are logged as nvram_get of "committed:KEY"): presets a key, or makes its
// get fail with `error` (0: succeed again). zemoNvramConfig_set_nowait is
// logged and fails as zemoNvramConfig_set.
void set_committed_key(const std::string &key, const std::string &value);
void fail_committed_get(const std::string &key, int error);

// From now on, lm48560_chip_lock_file() returns `error`, a negative errno (0:
// the fake's own lock file again, a new temporary file at each reset()).
void fail_lock(int error);

// The fake's chip lock file (valid until the next reset()), to plant bytes in
// its record.
int lock_file();

// The ten alarm-state variables, to preset or compare them in one go.
struct AlarmState {
    std::int32_t sw_alarm_on = 0;
    std::int32_t do_pull_high = 0;
    std::int32_t dual_tone = 0;
    std::int32_t sw_alarm_freq = 0;
    std::int32_t sw_alarm_time = 0;
    std::int32_t sw_alarm_sleep_time = 0;
    std::int32_t sw_alarm_duration = 0;
    std::int32_t sw_alarm_switch_interval = 0;
    std::uint8_t sw_alarm_freq1 = 0;
    std::uint8_t sw_alarm_freq2 = 0;

    bool operator==(const AlarmState &) const = default;
};

std::ostream &operator<<(std::ostream &out, const AlarmState &state);

AlarmState alarm_state();
void set_alarm_state(const AlarmState &state);

}  // namespace fake

#endif
