// SPDX-License-Identifier: MIT
#include "fake_platform.h"

#include "platform.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

namespace fake {
namespace {

struct State {
    std::vector<Event> log;
    std::array<std::uint8_t, register_count> registers{};
    std::array<int, register_count> read_error{};
    std::array<int, register_count> write_error{};
    std::map<std::string, std::string, std::less<>> store;
    std::map<std::string, int, std::less<>> get_error;
    std::map<std::string, int, std::less<>> set_error;
    std::map<std::string, std::string, std::less<>> committed;
    std::map<std::string, int, std::less<>> committed_error;
    int lock_error = 0;
};

// What this thread's last zemoNvramConfig_get returned: each thread keeps its
// own, as the store's callers may.
thread_local std::string returned;

// The platform is called from more than one thread (a switch-on's wait beside
// another thread's switch): every access to the state takes this lock.
std::recursive_mutex &guard() {
    static std::recursive_mutex mutex;
    return mutex;
}

using Hold = std::lock_guard<std::recursive_mutex>;

// The chip lock file: a fresh, nameless temporary file at each reset.
int &lock_fd() {
    // Kept apart from State, because reset() overwrites State before it closes the old descriptor.
    // -1 means no file is open.
    static int fd = -1;
    return fd;
}

State &state() {
    static State instance;
    return instance;
}

bool valid_register(int reg) { return reg >= 0 && reg < register_count; }

// A negative reg turns into a huge index, so the helpers that use at() throw std::out_of_range;
// the C functions call valid_register() first.
std::size_t index(int reg) { return static_cast<std::size_t>(reg); }

// Returns 0 when no failure is set for the key. The maps' std::less<> lets find() take a
// string_view without building a string.
int error_for(const std::map<std::string, int, std::less<>> &errors, std::string_view key) {
    const auto found = errors.find(key);
    return found != errors.end() ? found->second : 0;
}

// A read of KEY from `values`, as zemoNvramConfig_get reads it: logged as
// nvram_get of `prefix` KEY, failing with its error in `errors` (errno), else
// the value (errno 0) or nullptr when there is none. The caller holds guard().
const char *lookup(const std::map<std::string, std::string, std::less<>> &values,
                   const std::map<std::string, int, std::less<>> &errors, const char *prefix,
                   const char *key) {
    const std::string_view name = key != nullptr ? key : "";
    state().log.push_back(nvram_get(prefix + std::string(name)));
    const int error = error_for(errors, name);
    errno = -error;
    const auto found = values.find(name);
    if (error != 0 || found == values.end()) {
        return nullptr;
    }
    returned = found->second;
    return returned.c_str();
}

void set_error(std::map<std::string, int, std::less<>> &errors, const std::string &key, int error) {
    if (error == 0) {
        // Erasing on 0 lets the calls for this key succeed again.
        errors.erase(key);
    } else {
        errors[key] = error;
    }
}

const char *kind_name(Kind kind) {
    switch (kind) {
    case Kind::reg_get:
        return "reg_get";
    case Kind::reg_set:
        return "reg_set";
    case Kind::reg_mask:
        return "reg_mask";
    case Kind::nvram_get:
        return "nvram_get";
    case Kind::nvram_set:
        return "nvram_set";
    }
    // Reached only by a value outside the enumerators. With no default label, compilers can warn
    // when a new Kind is not handled.
    return "?";
}

}  // namespace

// GoogleTest prints events through this when a comparison fails, for example reg_set(0, 0x85).
std::ostream &operator<<(std::ostream &out, const Event &event) {
    out << kind_name(event.kind) << '(';
    switch (event.kind) {
    case Kind::reg_get:
        out << event.reg;
        break;
    case Kind::reg_set:
    case Kind::reg_mask:
        // Without the cast the byte would print as a character; std::dec is needed because
        // std::hex stays set on the stream.
        out << event.reg << ", 0x" << std::hex << static_cast<unsigned>(event.byte) << std::dec;
        break;
    case Kind::nvram_get:
        out << '"' << event.key << '"';
        break;
    case Kind::nvram_set:
        out << '"' << event.key << "\", \"" << event.value << '"';
        break;
    }
    return out << ')';
}

// Logged and expected events both come from these builders, so fields a call does not use hold
// equal values and the defaulted == compares cleanly.
Event reg_get(int reg) { return Event{Kind::reg_get, reg, 0, {}, {}}; }
Event reg_set(int reg, std::uint8_t byte) { return Event{Kind::reg_set, reg, byte, {}, {}}; }
Event reg_mask(int reg, std::uint8_t byte) { return Event{Kind::reg_mask, reg, byte, {}, {}}; }
Event nvram_get(std::string key) { return Event{Kind::nvram_get, -1, 0, std::move(key), {}}; }
Event nvram_set(std::string key, std::string value) {
    return Event{Kind::nvram_set, -1, 0, std::move(key), std::move(value)};
}

void reset() {
    const Hold hold(guard());
    state() = State{};
    set_alarm_state(AlarmState{});
    if (lock_fd() >= 0) {
        close(lock_fd());
    }
    std::string path = ::testing::TempDir() + "lm48560-lock.XXXXXX";
    lock_fd() = mkstemp(path.data());
    if (lock_fd() >= 0) {
        unlink(path.c_str());
    }
}

void fail_lock(int error) {
    const Hold hold(guard());
    state().lock_error = error;
}

int lock_file() { return fake::lock_fd(); }

const std::vector<Event> &log() { return state().log; }
void clear_log() {
    const Hold hold(guard());
    state().log.clear();
}

void set_register(int reg, std::uint8_t byte) {
    const Hold hold(guard());
    state().registers.at(index(reg)) = byte;
}
std::uint8_t register_value(int reg) {
    const Hold hold(guard());
    return state().registers.at(index(reg));
}
std::array<std::uint8_t, register_count> registers() {
    const Hold hold(guard());
    return state().registers;
}

void fail_read(int reg, int error) {
    const Hold hold(guard());
    state().read_error.at(index(reg)) = error;
}
void fail_write(int reg, int error) {
    const Hold hold(guard());
    state().write_error.at(index(reg)) = error;
}

void set_key(const std::string &key, const std::string &value) {
    const Hold hold(guard());
    state().store[key] = value;
}

std::optional<std::string> key_value(const std::string &key) {
    const Hold hold(guard());
    const auto found = state().store.find(key);
    if (found == state().store.end()) {
        return std::nullopt;
    }
    return found->second;
}

void fail_get(const std::string &key, int error) {
    const Hold hold(guard());
    set_error(state().get_error, key, error);
}
void fail_set(const std::string &key, int error) {
    const Hold hold(guard());
    set_error(state().set_error, key, error);
}

void set_committed_key(const std::string &key, const std::string &value) {
    const Hold hold(guard());
    state().committed[key] = value;
}

void fail_committed_get(const std::string &key, int error) {
    const Hold hold(guard());
    set_error(state().committed_error, key, error);
}

std::ostream &operator<<(std::ostream &out, const AlarmState &s) {
    return out << "{on " << s.sw_alarm_on << ", pull_high " << s.do_pull_high << ", dual_tone "
               << s.dual_tone << ", freq " << s.sw_alarm_freq << ", time " << s.sw_alarm_time
               << ", sleep_time " << s.sw_alarm_sleep_time << ", duration " << s.sw_alarm_duration
               << ", switch_interval " << s.sw_alarm_switch_interval << ", freq1 "
               << static_cast<unsigned>(s.sw_alarm_freq1) << ", freq2 "
               << static_cast<unsigned>(s.sw_alarm_freq2) << '}';
}

// Copies the platform's global variables into one comparable value. A new field must be added
// here, in set_alarm_state() and in the printing operator.
AlarmState alarm_state() {
    return AlarmState{.sw_alarm_on = sw_alarm_on,
                      .do_pull_high = do_pull_high,
                      .dual_tone = dual_tone,
                      .sw_alarm_freq = sw_alarm_freq,
                      .sw_alarm_time = sw_alarm_time,
                      .sw_alarm_sleep_time = sw_alarm_sleep_time,
                      .sw_alarm_duration = sw_alarm_duration,
                      .sw_alarm_switch_interval = sw_alarm_switch_interval,
                      .sw_alarm_freq1 = sw_alarm_freq1,
                      .sw_alarm_freq2 = sw_alarm_freq2};
}

void set_alarm_state(const AlarmState &s) {
    sw_alarm_on = s.sw_alarm_on;
    do_pull_high = s.do_pull_high;
    dual_tone = s.dual_tone;
    sw_alarm_freq = s.sw_alarm_freq;
    sw_alarm_time = s.sw_alarm_time;
    sw_alarm_sleep_time = s.sw_alarm_sleep_time;
    sw_alarm_duration = s.sw_alarm_duration;
    sw_alarm_switch_interval = s.sw_alarm_switch_interval;
    sw_alarm_freq1 = s.sw_alarm_freq1;
    sw_alarm_freq2 = s.sw_alarm_freq2;
}

}  // namespace fake

// ---- The platform's C interface --------------------------------------------

int i2cget_lm48560(int reg) {
    const fake::Hold hold(fake::guard());
    fake::State &s = fake::state();
    s.log.push_back(fake::reg_get(reg));
    if (!fake::valid_register(reg)) {
        return -EINVAL;
    }
    if (s.read_error[fake::index(reg)] != 0) {
        return s.read_error[fake::index(reg)];
    }
    return s.registers[fake::index(reg)];
}

int i2cset_lm48560(int reg, uint8_t value) {
    const fake::Hold hold(fake::guard());
    fake::State &s = fake::state();
    s.log.push_back(fake::reg_set(reg, value));
    if (!fake::valid_register(reg)) {
        return -EINVAL;
    }
    if (s.write_error[fake::index(reg)] != 0) {
        return s.write_error[fake::index(reg)];
    }
    s.registers[fake::index(reg)] = value;
    return 0;
}

int i2cset_lm48560_mask(int reg, uint8_t value) {
    const fake::Hold hold(fake::guard());
    fake::State &s = fake::state();
    s.log.push_back(fake::reg_mask(reg, value));
    if (!fake::valid_register(reg)) {
        return -EINVAL;
    }
    const std::size_t i = fake::index(reg);
    if (s.read_error[i] != 0) {
        return s.read_error[i];
    }
    if (s.write_error[i] != 0) {
        return s.write_error[i];
    }
    s.registers[i] =
        static_cast<uint8_t>((value & LM48560_WRITE_MASK) | (s.registers[i] & ~LM48560_WRITE_MASK));
    return 0;
}

const char *zemoNvramConfig_get(const char *key) {
    const fake::Hold hold(fake::guard());
    return fake::lookup(fake::state().store, fake::state().get_error, "", key);
}

int zemoNvramConfig_set(const char *key, const char *value) {
    const fake::Hold hold(fake::guard());
    fake::State &s = fake::state();
    const std::string_view name = key != nullptr ? key : "";
    s.log.push_back(fake::nvram_set(std::string(name), value != nullptr ? value : ""));
    if (key == nullptr || value == nullptr || name.empty() ||
        name.find_first_of("=\n") != std::string_view::npos) {
        return -EINVAL;
    }
    const int error = fake::error_for(s.set_error, name);
    if (error != 0) {
        return error;
    }
    s.store[std::string(name)] = value;
    return 0;
}

int zemoNvramConfig_set_nowait(const char *key, const char *value) {
    return zemoNvramConfig_set(key, value);
}

const char *zemoNvramConfig_get_committed(const char *key) {
    const fake::Hold hold(fake::guard());
    return fake::lookup(fake::state().committed, fake::state().committed_error, "committed:", key);
}

int lm48560_chip_lock_file(void) {
    const fake::Hold hold(fake::guard());
    const int error = fake::state().lock_error;
    return error != 0 ? error : (fake::lock_fd() >= 0 ? fake::lock_fd() : -EIO);
}
