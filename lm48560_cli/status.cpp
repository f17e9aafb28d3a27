// SPDX-License-Identifier: MIT
// "status": one look at the device, after what signal read also does first
// (an overdue timed switch-on ended, siren_signal brought up to the record).
// Each part that cannot be read is reported with its cause and the rest is
// still printed.
#include "cli.h"
#include "lm48560_api.h"
#include "platform.h"
#include "siren.h"

#include <array>
#include <cerrno>
#include <cstdio>

namespace {

// Prints "LABEL : VALUE" for a stored key, DEFAULT when it has none; reports a
// store that cannot be read. Returns whether it went without a report.
bool print_key(const char *format, const char *key, const char *absent) {
    errno = 0;
    const char *value = zemoNvramConfig_get(key);
    if (value == nullptr && errno != 0) {
        report(-errno, "cannot read %s", key);
        return false;
    }
    std::printf(format, value != nullptr ? value : absent);
    return true;
}

const char *recorded(const siren::Record &record) {
    if (record.found == siren::Found::none) {
        return "none (no switch since the restart)";
    }
    if (record.restart) {
        return "off (since the restore at start-up)";
    }
    return record.on ? "on" : "off";
}

// "siren_signal", first brought up to the siren's record; says when it was
// behind. Returns whether it went without a report.
bool print_signal() {
    errno = 0;
    const char *before = zemoNvramConfig_get(lm48560_signal_key);
    if (before == nullptr && errno != 0) {
        report(-errno, "cannot read %s", lm48560_signal_key);
        return false;
    }
    std::array<char, 16> was{};
    std::snprintf(was.data(), was.size(), "%s", before != nullptr ? before : "off");
    siren::clear_failure();
    const int rc = siren::store_state();
    if (rc < 0) {
        report(rc, "cannot bring %s up to the siren's record", lm48560_signal_key);
        return false;
    }
    if (siren::store_left()) {
        std::printf(
            "signal status : %s (behind the siren's record: the store is held by another "
            "process)\n",
            was.data());
        return true;
    }
    if (siren::store_caught_up()) {
        errno = 0;
        const char *now = zemoNvramConfig_get(lm48560_signal_key);
        std::printf("signal status : %s (was %s, behind the siren's record: brought up)\n",
                    now != nullptr ? now : "off", was.data());
        return true;
    }
    return print_key("signal status : %s\n", lm48560_signal_key, "off");
}

}  // namespace

int status_command() {
    int status = end_overdue_switch("status");
    int shutdown = -1;
    for (const funcMapEntry &entry : funcMap) {
        const int value = lm48560_get_cmd(0, entry.getIO);
        if (value < 0) {
            status = report(value, "cannot read register %s", entry.name.data());
            continue;
        }
        std::printf("%s\t=0x%X\n", entry.name.data(), static_cast<unsigned>(value));
        if (entry.reg == LM48560_REG_SHUTDOWN) {
            shutdown = value;
        }
    }
    if (shutdown >= 0) {
        std::printf("siren on the chip : %s\n",
                    (shutdown & LM48560_SHUTDOWN_SIREN_BIT) != 0 ? "on" : "off");
    }
    const siren::Record record = siren::read_record();
    if (record.found == siren::Found::unreadable) {
        status = report(record.error, "cannot read the siren's record in %s", chip_lock_path());
    } else {
        std::printf("siren as recorded : %s\n", recorded(record));
    }
    if (!print_signal()) {
        status = exit_failed;
    }
    if (!print_key("Duration is %s\n", lm48560_duration_key, "0")) {
        status = exit_failed;
    }
    return status;
}
