#include "lm48560_api.h"

#include "platform.h"
#include "siren_record.h"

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

// The signals that end the timed wait: every one whose default action ends
// the process and that a process can catch, unless this process ignores it
// (as under nohup). Signals that only stop, continue or are ignored by
// default do not shorten the wait.
sigset_t ending_signals() {
    constexpr std::array fixed{
        SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
        SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
        SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
    };
    sigset_t set;
    sigemptyset(&set);
    auto add = [&set](int sig) {
        struct sigaction action {};
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
            sigaddset(&set, sig);
        }
    };
    for (const int sig : fixed) {
        add(sig);
    }
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        add(sig);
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

int silence_chip() {
    lm48560_cmd_arg arg{};
    return send_lm48560_cmd(0, LM48560_CMD_ALARM_OFF, &arg);
}

// Whether the siren still belongs to the timed switch-on that raised the
// record to `mine`, by the record as read (`read`: whether it could be).
// Unknown (mine 0, or no record) counts as yes: a timed end that cannot tell
// switches off.
bool owns(std::uint64_t mine, bool read, const siren::Record &record) {
    return mine == 0 || !read || record.generation == mine;
}

// Every switch-off: the chip first, before any lock; then, under register 0's
// lock, the record and the stored state. `timed`: the end of the timed
// switch-on that raised the record to `mine`, which ends only a siren that no
// later switch took over; an operator's switch-off always wins. The record
// is read once before the chip step and once under the lock.
int switch_off(bool timed, std::uint64_t mine) {
    siren::Record before{};
    const bool read_before = siren::read_record(before) == 0;
    const bool ours_before = !timed || owns(mine, read_before, before);
    int chip = ours_before ? silence_chip() : 0;
    sw_alarm_on = 0;  // this process's alarm is over, whoever has the siren now

    const int locked = lm48560_lock_register(LM48560_REG_SHUTDOWN);
    siren::Record now{};
    const bool read_now = siren::read_record(now) == 0;
    int rc = 0;
    if (timed && !owns(mine, read_now, now)) {
        // A later switch took the siren over. Had it switched on just before
        // the chip was silenced above, sound it again.
        if (ours_before && now.on) {
            rc = lm48560_update_register(LM48560_REG_SHUTDOWN, LM48560_SHUTDOWN_SIREN_BIT,
                                         LM48560_SHUTDOWN_SIREN_BIT);
        }
    } else {
        if (!ours_before || !read_before || !read_now || now.generation != before.generation) {
            // A switch-on may have come in between: the latest command wins.
            chip = silence_chip();
        }
        std::uint64_t generation = 0;
        rc = siren::raise_record(false, generation);
        if (chip == 0) {  // "off" only for a chip that is off
            rc = first_failure(rc, zemoNvramConfig_set(lm48560_signal_key, "off"));
        }
    }
    if (locked == 0) {
        lm48560_unlock_register(LM48560_REG_SHUTDOWN);
    }
    return first_failure(first_failure(chip, locked), rc);
}

// `signals`: the ending signals, held back by the caller; they end the wait.
int switch_on(const sigset_t &signals) {
    const int locked = lm48560_lock_register(LM48560_REG_SHUTDOWN);
    lm48560_cmd_arg arg{};
    const int chip = send_lm48560_cmd(0, LM48560_CMD_ALARM_ON, &arg);
    std::uint64_t mine = 0;
    int rc = chip;
    if (chip < 0) {
        sw_alarm_on = 0;  // not switched on: neither record may say so
    } else {
        rc = first_failure(locked, siren::raise_record(true, mine));
        rc = first_failure(rc, zemoNvramConfig_set(lm48560_signal_key, "on"));
    }
    if (locked == 0) {
        lm48560_unlock_register(LM48560_REG_SHUTDOWN);
    }
    if (chip < 0) {
        return chip;
    }

    errno = 0;
    const char *duration = zemoNvramConfig_get(lm48560_duration_key);
    if (duration == nullptr) {
        return first_failure(rc, errno != 0 ? -errno : 0);
    }
    if (std::strcmp(duration, "0") == 0) {
        return rc;
    }
    const std::int64_t seconds = parse_atoi_seconds(duration);
    int sig = 0;
    if (seconds > 0) {
        sig = wait_seconds(seconds, signals);
    }
    rc = first_failure(rc, switch_off(true, mine));
    return rc < 0 ? rc : sig;
}

// Runs `op` with the ending signals held back: a signal that comes meanwhile
// acts once the siren is in the state that `op` leaves it in.
template <typename Op>
int holding_signals(Op op) {
    const sigset_t signals = ending_signals();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &signals, &old);
    const int rc = op(signals);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

int run(int cmd, lm48560_cmd_arg &arg) { return send_lm48560_cmd(0, cmd, &arg); }

}  // namespace

int lm48560_read_signal_status() { return sw_alarm_on & 0xFF; }

int lm48560_set_signal_on(int /*unused*/) {
    if (alarmed()) {
        return 0;
    }
    return holding_signals(switch_on);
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

int lm48560_set_signal_off(int /*unused*/) {
    return holding_signals([](const sigset_t & /*signals*/) { return switch_off(false, 0); });
}

int lm48560_set_signal_restarted(void) {
    sw_alarm_on = 0;
    std::uint64_t generation = 0;
    const int rc = siren::raise_record(false, generation);
    return first_failure(rc, zemoNvramConfig_set(lm48560_signal_key, "off"));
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
