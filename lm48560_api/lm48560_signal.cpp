#include "lm48560_api.h"

#include "platform.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The first failure of a sequence of steps that all run.
int first_failure(int so_far, int rc) { return so_far < 0 ? so_far : (rc < 0 ? rc : 0); }

bool alarmed() {
    if ((sw_alarm_on & 0xFF) == 0) {
        return false;
    }
    std::printf("signal was alarmed!!\n");
    return true;
}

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

// The signals that end the timed wait: SIGINT, SIGTERM and SIGHUP, each unless
// the process ignores it (as under nohup).
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : std::array{SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
            sigaddset(&set, sig);
        }
    }
    return set;
}

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Waits `seconds` on the monotonic clock, or until one of the blocked
// `signals` arrives: returns its number, or 0 when the time is up. Other
// signals that do not end the process do not shorten the wait.
int wait_seconds(std::int64_t seconds, const sigset_t &signals) {
    constexpr std::int64_t chunk_s = 86400;  // keeps each timeout within a 32-bit time_t
    const std::int64_t deadline = monotonic_ns() + seconds * 1000000000;
    for (;;) {
        const std::int64_t left = deadline - monotonic_ns();
        if (left <= 0) {
            return 0;
        }
        timespec timeout{};
        const std::int64_t left_s = left / 1000000000;
        timeout.tv_sec = static_cast<time_t>(left_s < chunk_s ? left_s : chunk_s);
        timeout.tv_nsec = left_s < chunk_s ? static_cast<long>(left % 1000000000) : 0;
        const int sig = sigtimedwait(&signals, nullptr, &timeout);
        if (sig > 0) {
            return sig;
        }
    }
}

// Every switch-off, the end of a timed switch-on included: the chip first
// (flag, then register 0 cleared), then the stored state, so that nothing the
// store does can keep the siren sounding. Every step runs; the first failure
// is returned.
int switch_off() {
    lm48560_cmd_arg arg{};
    const int rc = send_lm48560_cmd(0, LM48560_CMD_ALARM_OFF, &arg);
    return first_failure(rc, zemoNvramConfig_set(lm48560_signal_key, "off"));
}

// `signals`: the stop signals, held back by the caller; they end the wait.
int switch_on(const sigset_t &signals) {
    int rc = zemoNvramConfig_set(lm48560_signal_key, "on");
    if (rc < 0) {
        return rc;
    }
    lm48560_cmd_arg arg{};
    rc = send_lm48560_cmd(0, LM48560_CMD_ALARM_ON, &arg);
    if (rc < 0) {
        return rc;
    }
    errno = 0;
    const char *duration = zemoNvramConfig_get(lm48560_duration_key);
    if (duration == nullptr) {
        return errno != 0 ? -errno : 0;
    }
    if (std::strcmp(duration, "0") == 0) {
        return 0;
    }
    const std::int64_t seconds = parse_atoi_seconds(duration);
    int sig = 0;
    if (seconds > 0) {
        std::fflush(stdout);
        sig = wait_seconds(seconds, signals);
    }
    rc = switch_off();
    return rc < 0 ? rc : sig;
}

int run(int cmd, lm48560_cmd_arg &arg) { return send_lm48560_cmd(0, cmd, &arg); }

}  // namespace

int lm48560_read_signal_status() { return sw_alarm_on & 0xFF; }

int lm48560_set_signal_on(int /*unused*/) {
    if (alarmed()) {
        return 0;
    }
    // Held back from here on, so that no stop signal can leave the siren on;
    // the wait takes them, and any that come later act once it is off.
    const sigset_t signals = stop_signals();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &signals, &old);
    const int rc = switch_on(signals);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

int lm48560_set_signal_on_dual_tone(std::int32_t interval, std::uint8_t freq1, std::uint8_t freq2) {
    if (alarmed()) {
        return 0;
    }
    lm48560_cmd_arg arg{};
    arg.alarm_switch_interval = interval;
    arg.alarm_freq1 = freq1;
    arg.alarm_freq2 = freq2;
    return run(LM48560_CMD_ALARM_ON_DUAL_TONE, arg);
}

int lm48560_set_signal_off(int /*unused*/) { return switch_off(); }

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
