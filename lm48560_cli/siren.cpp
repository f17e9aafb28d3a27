// SPDX-License-Identifier: MIT
// The sub-commands that switch the siren and keep its switch-off duration.
#include "siren.h"
#include "cli.h"
#include "lm48560_api.h"
#include "platform.h"
#include "shared/errors.h"
#include "signals.h"

#include <array>
#include <cerrno>
#include <cstdio>

namespace {

// Reads a key: 1 with its value, 0 when it has none, or after reporting a
// failure of the store, -1.
int read_key(const char *key, const char *&value) {
    errno = 0;
    value = zemoNvramConfig_get(key);
    if (value != nullptr) {
        return 1;
    }
    if (errno != 0) {
        fail(-errno, "cannot read %s", key);
        return -1;
    }
    return 0;
}

// What the chip holds now, for a message about a switch: no message may
// contradict it, so it is read back rather than inferred from the steps.
const char *chip_now() {
    const int bit = siren::chip_bit();
    if (bit < 0) {
        return "whether the siren sounds cannot be read back (register 0)";
    }
    return bit == 1 ? "the siren sounds" : "the siren is silent";
}

// What a failed switch left, by the step that failed: the chip step comes
// first and stands, so each text says where the siren stands now.
struct StepText {
    siren::Step step;
    const char *text;  // %s: the lock file's path
};
constexpr std::array step_texts{
    StepText{siren::Step::lock, "cannot take register 0's lock in %s, switched without it"},
    StepText{siren::Step::chip, "the chip step failed (register 0), nothing recorded"},
    StepText{siren::Step::record,
             "cannot record the switch in %s: its record reads 'cannot tell' until the next "
             "switch"},
    StepText{siren::Step::settle,
             "the siren's record in %s kept changing while register 0 was set to match it"},
    StepText{siren::Step::store,
             "cannot store siren_signal: 'signal read' is behind until the next siren command"},
};

// The notes of a switch that went through: none fails it.
void print_notes(const char *command) {
    if (siren::overtaken()) {
        report(0, "%s: a later switch overtook this one: %s, as that one asked", command,
               chip_now());
    }
    if (siren::duration_fallback()) {
        report(0,
               "%s: cannot read %s from the store's working or committed copy: the siren "
               "switches off after the built-in %u s",
               command, lm48560_duration_key, static_cast<unsigned>(LM48560_FALLBACK_WAIT));
    }
    if (siren::store_left()) {
        report(0,
               "%s: another process holds the store: %s is left for later, and the next siren "
               "command brings it up",
               command, lm48560_signal_key);
    }
    if (siren::guard_error() < 0) {
        report(0,
               "%s: cannot start lm48560-guard, the second owner of the timed end: %s: the "
               "siren switches off on time only while this command runs",
               command, platform::describe(siren::guard_error()));
    }
}

// The notes of a switch-on, as soon as it sounds (a timed wait follows).
void print_on_notes() { print_notes("signal on"); }

// The exit status of a siren operation's result `rc`: a signal (`sig`)
// that ended the timed wait gives 128 plus its number, as a shell reports it,
// whatever else failed. `noted`: the operation printed its notes already (a
// switch-on, as soon as it sounds).
int siren_status(const char *command, int rc, bool noted = false, int sig = 0) {
    const siren::Step step = siren::failed_step();
    if (rc == LM48560_SIGNAL_ENDED_EARLY) {
        report(0, "%s: a later switch ended the timed wait: %s, as that one asked", command,
               chip_now());
        rc = 0;
    }
    if (rc == 0) {
        if (!noted) {
            print_notes(command);
        }
        return sig > 0 ? 128 + sig : exit_done;
    }
    // The platform's text for the failure first: finding the lock file's
    // path is a platform call too, which forgets it.
    std::array<char, 512> cause{};
    std::snprintf(cause.data(), cause.size(), "%s", platform::describe(rc));
    const char *path = chip_lock_path();
    const char *chip = chip_now();
    int status = exit_failed;
    if (step == siren::Step::none && rc == -EAGAIN) {
        status = fail(0,
                      "%s: another process has held register 0's lock in %s too long (stopped or "
                      "stuck?): switched without it: %s",
                      command, path, chip);
    } else {
        const char *what = "failed";
        for (const StepText &text : step_texts) {
            if (text.step == step) {
                what = text.text;
            }
        }
        std::array<char, 512> worded{};
        std::snprintf(worded.data(), worded.size(), what, path);
        status = fail(0, "%s: %s%s: %s: %s", command, worded.data(),
                      siren::record_uncut() ? " (and the record could not be cut: it may still "
                                              "say the earlier state)"
                                            : "",
                      chip, cause.data());
    }
    return sig > 0 ? 128 + sig : status;
}

// "signal read": "siren_signal", first brought up to the record. When the
// store cannot take it now, the line shows what it will hold, as the record
// says, and a note says so.
int read_signal() {
    siren::clear_failure();
    const int caught_up = siren::store_state();
    const char *value = nullptr;
    if (caught_up == 0 && siren::store_left()) {
        value = siren::signal_state(siren::read_record()) == 1 ? "on" : "off";
        report(0,
               "signal read: another process holds the store: %s is behind, shown as the "
               "siren's record says",
               lm48560_signal_key);
        std::printf("signal status : %s\n", value);
        return exit_done;
    }
    const int found = read_key(lm48560_signal_key, value);
    if (found < 0) {
        return exit_failed;
    }
    std::printf("signal status : %s\n", found == 1 ? value : "off");
    return caught_up < 0
               ? fail(caught_up, "cannot bring %s up to the siren's record", lm48560_signal_key)
               : exit_done;
}

int write_duration(const char *text) {
    std::uint32_t seconds = 0;
    if (!parse_digits_seconds(text, seconds)) {
        QuotedText quoted{};
        quote_text(text, quoted);
        report(0, "%s is not a duration: give whole seconds in decimal, 0 to %u (0: no switch-off)",
               quoted.data(), static_cast<unsigned>(lm48560_max_wait));
        std::printf("fail!!!");
        return exit_failed;
    }
    // Stored without leading zeros: "0" is the one text that means no
    // switch-off, so "00" must not become a different one.
    std::array<char, 16> value{};
    std::snprintf(value.data(), value.size(), "%u", seconds);
    const int rc = zemoNvramConfig_set(lm48560_duration_key, value.data());
    if (rc < 0) {
        return fail(rc, "cannot store %s", lm48560_duration_key);
    }
    return commit_store() == 0 ? exit_done : exit_failed;
}

int read_duration() {
    const char *value = nullptr;
    const int found = read_key(lm48560_duration_key, value);
    if (found < 0) {
        return exit_failed;
    }
    std::printf("Duration is %s\n", found == 1 ? value : "0");
    return exit_done;
}

}  // namespace

int end_overdue_switch(const char *command) {
    siren::clear_failure();
    const sigset_t old = tool_signals::hold(tool_signals::ending());
    const int rc = siren::end_overdue();
    tool_signals::release(old);
    return rc < 0 ? siren_status(command, rc) : exit_done;
}

bool parse_digits_seconds(std::string_view text, std::uint32_t &seconds) {
    if (text.empty()) {
        return false;
    }
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > lm48560_max_wait) {
            return false;
        }
    }
    seconds = static_cast<std::uint32_t>(v);
    return true;
}

int signal_command(std::string_view word) {
    if (word == "on" || word == "1") {
        const volatile std::sig_atomic_t *caught = tool_signals::catch_ending();
        const int rc = siren::signal_on(caught, print_on_notes);
        return siren_status("signal on", rc, true, *caught);
    }
    if (word == "off" || word == "0") {
        const sigset_t old = tool_signals::hold(tool_signals::ending());
        const int rc = lm48560_set_signal_off(0);
        tool_signals::release(old);
        return siren_status("signal off", rc);
    }
    if (word == "read") {
        const int ended = end_overdue_switch("signal read");
        const int status = read_signal();
        return ended != exit_done ? ended : status;
    }
    return exit_usage;
}

int duration_command(int argc, char **argv) {
    const std::string_view word = argv[2];
    if (word == "write" && argc >= 4) {
        return write_duration(argv[3]);
    }
    if (word == "read") {
        return read_duration();
    }
    return exit_usage;
}
