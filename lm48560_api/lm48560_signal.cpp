// SPDX-License-Identifier: MIT
#include "lm48560_api.h"

#include "platform.h"
#include "siren.h"
#include "siren_steps.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The generation of this process's last switch-on that left the siren on, 0
// when none stands (a timed end or a switch-off came since).
std::atomic<std::uint64_t> own_switch{0};

void print_alarmed() { std::printf("signal was alarmed!!\n"); }

// A stored "siren_duration", read in the grammar of atoi, since any program
// may have stored it: leading white space, an optional sign, digits, and
// whatever follows ignored. No digits give 0. Negative gives -1; a number past
// the longest wait is clamped to it.
std::int64_t parse_atoi_seconds(const char *text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    std::int64_t seconds = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        seconds = seconds * 10 + (*text - '0');
        if (seconds > lm48560_max_wait) {
            seconds = lm48560_max_wait;
            if (negative) {
                break;
            }
        }
    }
    return negative && seconds > 0 ? -1 : seconds;
}

// Runs `op` with the ending signals held back: a signal that comes meanwhile
// acts once the siren and its records are in the state that `op` leaves.
template <typename Op>
int holding_signals(Op op) {
    siren::clear_failure();
    const sigset_t signals = siren::ending_signals();
    const sigset_t old = siren::hold_signals(signals);
    const int rc = op(signals);
    siren::release_signals(old);
    return rc;
}

// The switch-on, its stored state, and with a stored duration the wait and
// the timed end. `signals`: the ending signals, held back in this thread
// (`program_mask`: its mask before) but for the wait, which a watched signal
// ends.
int switch_on(const sigset_t &signals, const sigset_t &program_mask) {
    std::uint64_t mine = 0;
    bool sounded = false;
    int rc = siren::switch_on(mine, sounded);
    if (!sounded) {
        return rc;
    }
    own_switch.store(mine);
    const std::uint64_t start = siren::steps::now_ns();
    rc = siren::first_failure(rc, siren::store_state(true));
    errno = 0;
    const char *duration = zemoNvramConfig_get(lm48560_duration_key);
    if (duration == nullptr) {
        return siren::first_failure(rc, errno != 0 ? -errno : 0);
    }
    if (std::strcmp(duration, "0") == 0) {
        return rc;
    }
    const std::int64_t seconds = parse_atoi_seconds(duration);
    if (seconds > 0) {
        // The program's own mask for the wait: its handlers run, and what it
        // blocks stays blocked.
        siren::release_signals(program_mask);
        siren::steps::wait_until(start + (static_cast<std::uint64_t>(seconds) * 1000000000U));
        siren::hold_signals(signals);
    }
    own_switch.store(0);
    bool silenced = false;
    rc = siren::first_failure(rc, siren::switch_off(true, mine, silenced));
    if (silenced) {
        rc = siren::first_failure(rc, siren::store_state(false));
    }
    return rc;
}

int switch_off(const sigset_t & /*signals*/) {
    bool silenced = false;
    int rc = siren::switch_off(false, 0, silenced);
    if (silenced) {
        rc = siren::first_failure(rc, siren::store_state(false));
    }
    return rc;
}

int run(int cmd, lm48560_cmd_arg &arg) { return send_lm48560_cmd(0, cmd, &arg); }

}  // namespace

int lm48560_read_signal_status() { return sw_alarm_on & 0xFF; }

int siren::signal_on(bool end_by_signal) {
    if ((sw_alarm_on & 0xFF) != 0 && siren::sounds_for(own_switch.load())) {
        print_alarmed();
        return 0;
    }
    // The flag alone (a dual-tone start, or a switch-on that a later switch
    // took over) does not keep the siren from being switched on.
    siren::clear_failure();
    const sigset_t signals = siren::ending_signals();
    const bool watched = siren::steps::watch_signals(signals);
    const sigset_t program_mask = siren::hold_signals(signals);
    const int rc = ::switch_on(signals, program_mask);
    if (watched) {
        siren::steps::unwatch_signals();
    }
    const int sig = watched ? siren::steps::caught_signal() : 0;
    siren::release_signals(program_mask);
    if (sig == 0) {
        return rc;
    }
    if (end_by_signal) {
        siren::steps::end_by_signal(sig, program_mask);
    }
    return rc < 0 ? rc : sig;
}

int lm48560_set_signal_on(int /*unused*/) { return siren::signal_on(true); }

int lm48560_set_signal_on_dual_tone(std::int32_t interval, std::uint8_t freq1, std::uint8_t freq2) {
    if ((sw_alarm_on & 0xFF) != 0) {
        print_alarmed();
        return 0;
    }
    lm48560_cmd_arg arg{};
    arg.alarm_switch_interval = interval;
    arg.alarm_freq1 = freq1;
    arg.alarm_freq2 = freq2;
    return run(LM48560_CMD_ALARM_ON_DUAL_TONE, arg);
}

int lm48560_set_signal_off(int /*unused*/) {
    own_switch.store(0);
    return holding_signals(switch_off);
}

int lm48560_set_signal_restarted(void) {
    return holding_signals([](const sigset_t & /*signals*/) {
        bool restarted = false;
        const int rc = siren::restore_shutdown(-1, restarted);
        return siren::first_failure(rc, siren::store_state(false));
    });
}

int lm48560_set_signal_pattern(int freq) {
    lm48560_cmd_arg arg{};
    arg.alarm_freq = freq;
    return run(LM48560_CMD_SET_ALARM_FREQ, arg);
}

int lm48560_set_signal_alarm_time(int time) {
    lm48560_cmd_arg arg{};
    arg.alarm_time = time;
    return run(LM48560_CMD_SET_ALARM_TIME, arg);
}

int lm48560_set_signal_sleep_time(int time) {
    lm48560_cmd_arg arg{};
    arg.alarm_sleep_time = time;
    return run(LM48560_CMD_SET_ALARM_SLEEP_TIME, arg);
}

int lm48560_set_duration(int duration) {
    lm48560_cmd_arg arg{};
    arg.alarm_duration = duration;
    return run(LM48560_CMD_SET_ALARM_DURATION, arg);
}

int lm48560_read_duration() {
    lm48560_cmd_arg arg{};
    run(LM48560_CMD_GET_ALARM_DURATION, arg);
    return arg.alarm_duration;
}
