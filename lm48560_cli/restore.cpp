// SPDX-License-Identifier: MIT
// "restore": after a restart the chip holds its power-up values, and the store
// the values written to it before. This puts each stored value back, as
// "write" wrote it, and records the siren as off: a restart never starts it.
#include "cli.h"
#include "lm48560_api.h"
#include "platform.h"
#include "shared/errors.h"
#include "signals.h"
#include "siren.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string_view>

namespace {

// Reads the stored value of one register: 1 and the byte, 0 when it has
// none, or -1 after reporting why it cannot be had.
int stored_value(const funcMapEntry &entry, std::uint8_t &value) {
    std::array<char, 64> key{};
    std::snprintf(key.data(), key.size(), "lm48560_%s", entry.name.data());
    errno = 0;
    const char *text = zemoNvramConfig_get(key.data());
    if (text == nullptr) {
        if (errno == 0) {
            return 0;  // never written: the chip keeps what it holds
        }
        report(-errno, "cannot read %s", key.data());
        return -1;
    }
    // What "write" takes, other programs may have stored: "0x03", "3", "0X1f".
    if (!parse_register_value(text, value)) {
        QuotedText quoted{};
        quote_text(text, quoted);
        report(0,
               "%s holds %s, not a byte (0 to ff in hexadecimal): left out; set it again with "
               "'lm48560 write %s VALUE'",
               key.data(), quoted.data(), entry.name.data());
        return -1;
    }
    return 1;
}

// Puts the stored value of a register other than shutdown back, under the
// register's lock, which the caller holds: the value is read under it too,
// so that a "write" of the register cannot come between the read and the
// chip. Returns whether it went without a report.
bool restore_register(const funcMapEntry &entry) {
    std::uint8_t value = 0;
    const int found = stored_value(entry, value);
    if (found <= 0) {
        return found == 0;
    }
    const int rc = lm48560_set_cmd(0, entry.setIO, value);
    if (rc < 0) {
        report(rc, "cannot write register %s", entry.name.data());
        return false;
    }
    std::printf("%s\t=0x%X\n", entry.name.data(), value);
    return true;
}

// Register 0, the siren's, under the lock of its stored value, which the
// caller holds: its stored value, then under register 0's lock the chip and
// the siren's record. At start-up (no switch since the restart) bit 0 is
// written clear and the siren recorded as off; after a switch the siren and
// its record stay as they are, and only the other bits are written. Returns
// the exit status.
int restore_shutdown(const funcMapEntry &entry, std::uint64_t ticket) {
    const char *name = entry.name.data();
    std::uint8_t value = 0;
    const int found = stored_value(entry, value);
    int status = found < 0 ? exit_failed : exit_done;
    const int locked = lm48560_lock_register(LM48560_REG_SHUTDOWN);
    if (locked < 0) {
        return report(locked,
                      "cannot lock register %s%s: neither it nor the siren's state is restored",
                      name, lock_hint(locked));
    }
    bool restarted = false;
    siren::clear_failure();
    const int rc = siren::restore_shutdown(ticket, found == 1 ? value : -1, restarted);
    lm48560_unlock_register(LM48560_REG_SHUTDOWN);
    const siren::Step step = siren::failed_step();
    if (rc < 0) {
        std::array<char, 512> cause{};
        std::snprintf(cause.data(), cause.size(), "%s", platform::describe(rc));
        if (step == siren::Step::chip) {
            status = report(0, "cannot restore register %s (the siren's state is not restored): %s",
                            name, cause.data());
        } else {
            status = report(0, "register %s: cannot record the siren as off in %s: %s", name,
                            chip_lock_path(), cause.data());
        }
    } else {
        if (!restarted) {
            const siren::Record record = siren::read_record();
            if (record.found == siren::Found::unreadable) {
                const int bit = siren::chip_bit();
                report(0,
                       "register %s: the siren's record in %s cannot be read, so a switch may "
                       "have come since the restart: bit 0 left as it is (%s)",
                       name, chip_lock_path(),
                       bit == 1 ? "on" : (bit == 0 ? "off" : "it cannot be read back"));
            } else {
                report(0,
                       "register %s: the siren was switched since the restart: bit 0 and its "
                       "record in %s left as they are (%s)",
                       name, chip_lock_path(), record.on ? "on" : "off");
            }
        }
        if (found == 1) {
            std::printf("%s\t=0x%X\n", name,
                        static_cast<unsigned>(value & ~LM48560_SHUTDOWN_SIREN_BIT));
        }
    }
    // The stored state as the record says (with no switch since the restart:
    // off, a silent chip's; with a record that cannot be read, as the chip
    // holds it), past register 0's lock, whatever came before. A store held
    // by another process leaves it for the next siren command.
    const int stored = siren::store_state();
    if (stored < 0) {
        status = report(stored, "cannot store %s", lm48560_signal_key);
    } else if (siren::store_left()) {
        report(0, "another process holds the store: %s is left for the next siren command",
               lm48560_signal_key);
    }
    return status;
}

}  // namespace

int restore_command() {
    // Its place in the order of the siren's switches: a switch that starts
    // later stands, whatever this restore does after.
    const std::uint64_t ticket = siren::take_ticket();
    // The ending signals and SIGPIPE (standard error may be a closed pipe)
    // are held back throughout, so that none comes between register 0 and
    // the records of the siren.
    sigset_t held = tool_signals::ending();
    sigaddset(&held, SIGPIPE);
    const sigset_t old = tool_signals::hold(held);
    int status = exit_done;
    for (const funcMapEntry &entry : funcMap) {
        const int reg = entry.reg;
        const int locked =
            reg == LM48560_REG_SHUTDOWN ? siren::lock_shutdown_value() : lm48560_lock_register(reg);
        if (locked < 0) {
            status = report(locked,
                            reg == LM48560_REG_SHUTDOWN
                                ? "cannot lock register %s%s: neither it nor the siren's state is "
                                  "restored"
                                : "cannot lock register %s%s",
                            entry.name.data(), lock_hint(locked));
            continue;
        }
        if (reg == LM48560_REG_SHUTDOWN) {
            if (restore_shutdown(entry, ticket) != exit_done) {
                status = exit_failed;
            }
            siren::unlock_shutdown_value();
        } else {
            if (!restore_register(entry)) {
                status = exit_failed;
            }
            lm48560_unlock_register(reg);
        }
    }
    tool_signals::release(old);
    return status;
}
