// SPDX-License-Identifier: MIT
// The sub-commands that switch the siren and keep its switch-off duration.
#include "siren.h"
#include "cli.h"
#include "lm48560_api.h"
#include "platform.h"
#include "shared/errors.h"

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

// What a failed switch left, by the step that failed. A failure does not
// mean the siren was left as it was: the chip step comes first, so each text
// says where the siren stands.
struct StepText {
    siren::Step step;
    const char *on;
    const char *off;
};
constexpr std::array step_texts{
    StepText{siren::Step::lock, "cannot take register 0's lock in %s, switched without it",
             "cannot take register 0's lock in %s, switched without it"},
    StepText{siren::Step::chip,
             "cannot switch the siren on (register 0): it is silent, its record unchanged",
             "cannot silence the siren (register 0): it may still sound, its record unchanged; "
             "run 'lm48560 signal off' again"},
    StepText{siren::Step::record, "the siren sounds, but cannot record it in %s",
             "the siren is silent, but cannot record it in %s"},
    StepText{siren::Step::settle,
             "switched, but the siren's record in %s kept changing while register 0 was set to "
             "match it",
             "switched, but the siren's record in %s kept changing while register 0 was set to "
             "match it"},
    StepText{siren::Step::store,
             "the siren sounds and is recorded in %s, but cannot store siren_signal ('signal "
             "read' is behind until the next switch)",
             "the siren is silent and recorded in %s, but cannot store siren_signal ('signal "
             "read' is behind until the next switch)"},
};

// The exit status of a siren operation's result: a signal that ended the
// timed wait gives 128 plus its number, as a shell reports it.
int siren_status(const char *command, bool on, int rc) {
    if (rc > 0) {
        return 128 + rc;
    }
    if (rc == 0) {
        return exit_done;
    }
    const siren::Step step = siren::failed_step();
    // The platform's text for the failure first: finding the lock file's
    // path is a platform call too, which forgets it.
    std::array<char, 512> cause{};
    std::snprintf(cause.data(), cause.size(), "%s", platform::describe(rc));
    const char *path = chip_lock_path();
    if (step == siren::Step::none && rc == -EAGAIN) {
        return fail(0,
                    "%s: another process has held register 0's lock in %s too long (stopped or "
                    "stuck?): switched without it",
                    command, path);
    }
    for (const StepText &text : step_texts) {
        if (text.step == step) {
            std::array<char, 512> what{};
            std::snprintf(what.data(), what.size(), on ? text.on : text.off, path);
            return fail(0, "%s: %s: %s", command, what.data(), cause.data());
        }
    }
    return fail(0, "%s: %s", command, cause.data());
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
        return siren_status("signal on", true, siren::signal_on(false));
    }
    if (word == "off" || word == "0") {
        return siren_status("signal off", false, lm48560_set_signal_off(0));
    }
    if (word == "read") {
        const char *value = nullptr;
        const int found = read_key(lm48560_signal_key, value);
        if (found < 0) {
            return exit_failed;
        }
        std::printf("signal status : %s\n", found == 1 ? value : "off");
        return exit_done;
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
