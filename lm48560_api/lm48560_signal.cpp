// SPDX-License-Identifier: MIT
#include "lm48560_api.h"

#include "platform.h"
#include "siren.h"
#include "siren_steps.h"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The place of this process's last switch-on that left the siren on, ticket
// 0 when none stands (a timed end or a switch-off came since).
std::atomic<std::uint64_t> own_ticket{0};
std::atomic<int> own_slot{-1};
std::atomic<pid_t> own_pid{0};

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

// The switch-off duration, read before the siren sounds: from the working
// copy, else from the committed copy. -1: no switch-off ("0", or no value);
// else the seconds (0: at once). When neither copy can be read, the built-in
// limit, noted as duration_fallback().
std::int64_t switch_off_after() {
    errno = 0;
    const char *text = zemoNvramConfig_get(lm48560_duration_key);
    if (text == nullptr && errno != 0) {
        errno = 0;
        text = zemoNvramConfig_get_committed(lm48560_duration_key);
        if (text == nullptr && errno != 0) {
            siren::steps::thread_state().duration_fallback = true;
            return LM48560_FALLBACK_WAIT;
        }
    }
    if (text == nullptr || std::strcmp(text, "0") == 0) {
        return -1;
    }
    const std::int64_t seconds = parse_atoi_seconds(text);
    return seconds < 0 ? 0 : seconds;
}

// Brings "siren_signal" up to the record after a switch (lm48560(3)), unless
// the switch's chip step failed: then nothing was recorded, so the store has
// nothing new to follow, and the caller must hear that failure as the
// platform noted it (a store call would forget the note). The next siren
// command brings the store up.
int after_switch(int rc) {
    if (rc < 0 && siren::failed_step() == siren::Step::chip) {
        return rc;
    }
    return siren::first_failure(rc, siren::store_state());
}

// Waits for the timed end of the switch-on that `on` wrote: until
// `deadline`, until `*stop` turns non-zero, until a later switch takes over,
// or until its guardian ended it (this process was stopped past the
// deadline). A record that cannot be read counts as this switch's: its timed
// end comes as planned. True when a later switch took over.
bool wait_for_end(const siren::Place &on, std::uint64_t deadline,
                  const volatile std::sig_atomic_t *stop) {
    while (siren::steps::now_ns() < deadline && (stop == nullptr || *stop == 0)) {
        siren::steps::nap(deadline);
        const siren::Record now = siren::read_record();
        if (siren::later(now, on)) {
            return true;
        }
        if (siren::written_by(now, on) && !now.on) {
            return false;
        }
    }
    return false;
}

// The switch-on in the slot that `on` holds for its whole run, its stored
// state, and with a stored duration (`after`, -1: none) its guardian, the
// wait and the timed end: 0, LM48560_SIGNAL_ENDED_EARLY when a later switch
// ended the wait, or the first failure.
int switch_on(const siren::Place &on, std::int64_t after, const volatile std::sig_atomic_t *stop,
              void (*sounding)()) {
    const std::uint64_t start = siren::steps::now_ns();
    const std::uint64_t deadline =
        after >= 0 ? start + (static_cast<std::uint64_t>(after) * 1000000000U) : 0;
    // The guardian comes first, so that no moment of this process's passes
    // with the siren sounding and nobody else to end it.
    int guard = 0;
    if (after >= 0) {
        guard = on.slot < 0 ? -EBUSY : siren::steps::start_guard(on.ticket, on.slot, deadline);
        siren::steps::thread_state().guard_error = guard < 0 ? guard : 0;
    }
    bool sounded = false;
    int rc = siren::switch_to(true, on, deadline, sounded);
    if (!sounded || siren::overtaken()) {
        siren::steps::stop_guard(guard);
        if (sounded && sounding != nullptr) {
            sounding();
        }
        return rc;
    }
    own_slot.store(on.slot);
    own_ticket.store(on.ticket);
    own_pid.store(getpid());
    rc = siren::first_failure(rc, siren::store_state());
    if (sounding != nullptr) {
        sounding();
    }
    if (after < 0) {
        return rc;
    }
    const bool early = wait_for_end(on, deadline, stop);
    own_ticket.store(0);
    bool silenced = false;
    rc = siren::first_failure(rc, siren::switch_to(false, on, 0, silenced));
    rc = after_switch(rc);
    siren::steps::stop_guard(guard);
    return rc == 0 && early ? LM48560_SIGNAL_ENDED_EARLY : rc;
}

int switch_off(std::uint64_t ticket) {
    const siren::Place off{ticket, siren::claim_slot(ticket)};
    bool silenced = false;
    const int rc = siren::switch_to(false, off, 0, silenced);
    siren::release_slot(off.slot);
    return after_switch(rc);
}

// Runs `op` as a siren operation: its notes cleared, and not a cancellation
// point (a cancel waits until it returns).
template <typename Op>
int operation(Op op) {
    siren::clear_failure();
    const int cancel = siren::steps::forbid_cancel();
    const int rc = op();
    siren::steps::allow_cancel(cancel);
    return rc;
}

int run(int cmd, lm48560_cmd_arg &arg) { return send_lm48560_cmd(0, cmd, &arg); }

}  // namespace

int lm48560_read_signal_status() { return sw_alarm_on & 0xFF; }

int siren::signal_on(const volatile std::sig_atomic_t *stop, void (*sounding)()) {
    const std::uint64_t ticket = siren::take_ticket();
    // A switch-on of this process (not of a parent it was forked from) that
    // still sounds refuses another.
    if ((sw_alarm_on & 0xFF) != 0 && own_pid.load() == getpid() &&
        siren::sounds_for(siren::Place{own_ticket.load(), own_slot.load()})) {
        print_alarmed();
        return 0;
    }
    // The flag alone (a dual-tone start, or a switch-on that a later switch
    // took over) does not keep the siren from being switched on.
    return operation([ticket, stop, sounding] {
        const std::int64_t after = switch_off_after();
        const siren::Place on{ticket, siren::claim_slot(ticket)};
        const int rc = ::switch_on(on, after, stop, sounding);
        siren::release_slot(on.slot);
        return rc;
    });
}

int lm48560_set_signal_on(int /*unused*/) { return siren::signal_on(nullptr); }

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
    const std::uint64_t ticket = siren::take_ticket();
    own_ticket.store(0);
    return operation([ticket] { return switch_off(ticket); });
}

int lm48560_set_signal_restarted(void) {
    const std::uint64_t ticket = siren::take_ticket();
    return operation([ticket] {
        bool restarted = false;
        const int rc = siren::restore_shutdown(ticket, -1, restarted);
        return siren::first_failure(rc, siren::store_state());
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
