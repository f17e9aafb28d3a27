// SPDX-License-Identifier: MIT
// The siren's protocol (siren.h): ordered switches, settled steps on register
// 0, and "siren_signal" following the record.
#include "siren.h"

#include "lm48560_api.h"
#include "platform.h"
#include "siren_steps.h"

#include <cerrno>
#include <cstring>

namespace siren {

namespace {

// Rounds of settling before a record that never stands still is reported:
// each round follows a switch that another process made meanwhile.
constexpr int settle_rounds = 64;

// Notes `step` as the operation's failed step when `rc` is its first failure.
int at(Step step, int rc) {
    Step &failed = steps::thread_state().failed;
    if (rc < 0 && failed == Step::none) {
        failed = step;
    }
    return rc;
}

bool same(const Record &a, const Record &b) {
    return a.found == b.found &&
           (a.found != Found::sound ||
            (a.ticket == b.ticket && a.slot == b.slot && a.on == b.on && a.restart == b.restart));
}

bool says_on(const Record &record) { return record.found == Found::sound && record.on; }

// What bit 0 must be after a step of `mine` that switched to `on` (`mine`
// with no ticket: a step that switches nothing, the masked write): 1 or 0,
// or -1 when the step must leave it as it is. Only a record that stands after
// `mine`, or `mine`'s own as it was written, sets it: a record of an earlier
// switch, or `mine`'s slot saying otherwise, means that `mine`'s write failed
// and could not be cut, and the chip step stands.
int settled_bit(const Record &record, const Place &mine, bool on) {
    if (record.found == Found::none) {
        return -1;  // no switch since the restart: bit 0 is as the chip holds it
    }
    if (later(record, mine)) {
        return record.on ? 1 : 0;
    }
    if (written_by(record, mine) && record.on == on) {
        return on ? 1 : 0;
    }
    return -1;
}

// Sets bit 0 as the latest record says, after a step of `mine` on register
// 0, until the record stands still around that. A record that cannot be read
// sets nothing: its failure is returned, when `unreadable_fails`.
int settle_steps(const Place &mine, bool on, bool unreadable_fails) {
    Record now = read_record();
    for (int round = 0; round < settle_rounds; ++round) {
        if (now.found == Found::unreadable) {
            return unreadable_fails ? at(Step::record, now.error) : 0;
        }
        const int bit = settled_bit(now, mine, on);
        if (bit < 0) {
            return 0;
        }
        if (mine.ticket != 0 && later(now, mine)) {
            steps::thread_state().overtaken = true;  // a later switch came meanwhile
        }
        const int byte = i2cget_lm48560(LM48560_REG_SHUTDOWN);
        if (byte < 0) {
            return at(Step::chip, byte);
        }
        if ((byte & 1) != bit) {
            const int rc =
                i2cset_lm48560(LM48560_REG_SHUTDOWN, static_cast<std::uint8_t>((byte & ~1) | bit));
            if (rc < 0) {
                return at(Step::chip, rc);
            }
        }
        const Record again = read_record();
        if (same(again, now)) {
            return 0;
        }
        now = again;
    }
    return at(Step::settle, -EBUSY);
}

int settle(const Place &mine, bool on, bool unreadable_fails = true) {
    steps::thread_state().settling = true;
    const int rc = settle_steps(mine, on, unreadable_fails);
    steps::thread_state().settling = false;
    return rc;
}

// Records what the chip step of `mine` did: the mark first when `before`
// (the record as the step found it) could not be read, then its slot. A cut
// that comes between takes the mark away again, and the record cannot be
// read, as it must not: it lacks the slot. When a write fails, the record is
// cut, so that nothing later reads the old state, unless a later switch
// stands.
int record(const Place &mine, bool on, bool restart, std::uint64_t deadline, const Record &before) {
    int rc = before.found != Found::sound ? write_mark() : 0;
    if (rc == 0) {
        rc = write_slot(mine, on, restart, deadline);
    }
    // A later switch that stands has the truth: no cut takes it away. (One
    // that records between this read and the cut is lost to the record, which
    // then cannot tell.)
    if (rc < 0 && !later(read_record(), mine)) {
        steps::thread_state().uncut = cut_record() < 0;
    }
    return at(Step::record, rc);
}

// A failure to take register 0's lock, after the switch went on without it:
// noted as the failed step only when no later step failed, since what those
// left is what the caller must hear first. -EAGAIN, a holder that kept it
// too long, is no failure of the lock file.
int lock_failure(int locked) {
    if (locked < 0 && locked != -EAGAIN) {
        at(Step::lock, locked);
    }
    return locked;
}

// The chip step of a switch: command 9 (flags, bit 0 set) or 10 (the flag,
// register 0 cleared).
int chip_step(bool on) {
    lm48560_cmd_arg arg{};
    const int rc = send_lm48560_cmd(0, on ? LM48560_CMD_ALARM_ON : LM48560_CMD_ALARM_OFF, &arg);
    if (rc < 0 && on) {
        sw_alarm_on = 0;  // not switched on: the flag may not say so
    }
    return rc;
}

}  // namespace

Step failed_step() { return steps::thread_state().failed; }
bool overtaken() { return steps::thread_state().overtaken; }
int guard_error() { return steps::thread_state().guard_error; }
bool store_left() { return steps::thread_state().store_left; }
bool store_caught_up() { return steps::thread_state().store_caught_up; }
bool duration_fallback() { return steps::thread_state().duration_fallback; }
bool record_uncut() { return steps::thread_state().uncut; }

int chip_bit() {
    const int byte = i2cget_lm48560(LM48560_REG_SHUTDOWN);
    return byte < 0 ? -1 : (byte & LM48560_SHUTDOWN_SIREN_BIT);
}

void clear_failure() { steps::thread_state() = ThreadState{}; }

int switch_to(bool on, const Place &mine, std::uint64_t deadline, bool &chip) {
    // When another holds register 0, the switch acts before the wait for its
    // lock, and again under it, since that holder may write what it read
    // before: the siren does not wait for a lock to sound or fall silent.
    int locked = try_lock_shutdown();
    bool acted = false;
    chip = false;
    if (locked != 0) {
        if (!later(read_record(), mine)) {
            chip = chip_step(on) == 0;
            acted = true;
        }
        locked = lock_shutdown();
    }
    const Record before = read_record();
    int rc = 0;
    if (later(before, mine)) {
        // A later switch stands: the chip goes as it says (should the early
        // step have come after it, it is put back).
        steps::thread_state().overtaken = true;
        sw_alarm_on = 0;  // no switch-on of this process's stands
        rc = settle(Place{mine.ticket, -1}, on);
        chip = rc == 0;
    } else {
        const int stepped = chip_step(on);
        // A failed step under the lock after an early one that went
        // through: the chip tells whether it is as asked.
        const bool as_asked = stepped == 0 || (acted && chip && chip_bit() == (on ? 1 : 0));
        if (as_asked && on) {
            sw_alarm_on = 1;
        }
        chip = as_asked;
        if (!as_asked) {
            // The chip may or may not have switched: nothing is recorded.
            rc = at(Step::chip, stepped);
        } else {
            rc = record(mine, on, false, deadline, before);
            rc = first_failure(rc, settle(mine, on));
        }
    }
    if (locked == 0) {
        unlock_shutdown();
    }
    return first_failure(rc, lock_failure(locked));
}

int write_shutdown(std::uint8_t value) {
    const int rc = at(Step::chip, i2cset_lm48560_mask(LM48560_REG_SHUTDOWN, value));
    if (rc < 0) {
        return rc;
    }
    // The mask keeps bit 0, but a holder that was stopped between its read
    // and its write may have written an old bit 0: it goes as the record
    // says. A record that cannot be read (or no lock file, on a platform that
    // has none) leaves bit 0 as the masked write kept it.
    return settle(Place{}, false, false);
}

int restore_shutdown(std::uint64_t ticket, int value, bool &restarted) {
    const Record before = read_record();
    restarted = before.found == Found::none || (before.found == Found::sound && before.restart);
    if (!restarted) {
        // A switch came since the restart, or the record cannot tell: the
        // siren is as that switch left it.
        return value < 0 ? 0 : write_shutdown(static_cast<std::uint8_t>(value));
    }
    // Bits 1 to 3 as stored, bit 0 clear, the other bits as the chip holds
    // them; with nothing stored, bit 0 cleared only when it is set.
    const int byte = i2cget_lm48560(LM48560_REG_SHUTDOWN);
    int rc = at(Step::chip, byte < 0 ? byte : 0);
    if (rc == 0) {
        constexpr unsigned control = LM48560_WRITE_MASK | LM48560_SHUTDOWN_SIREN_BIT;
        constexpr unsigned siren_bit = LM48560_SHUTDOWN_SIREN_BIT;
        const auto old = static_cast<unsigned>(byte);
        const unsigned want =
            value < 0 ? old & ~siren_bit
                      : (old & ~control) | (static_cast<unsigned>(value) & control & ~siren_bit);
        if (value >= 0 || want != old) {
            rc = at(Step::chip,
                    i2cset_lm48560(LM48560_REG_SHUTDOWN, static_cast<std::uint8_t>(want)));
        }
    }
    sw_alarm_on = 0;
    if (rc == 0) {
        // A slot that cannot be claimed fails its write, as for a switch.
        const Place mine{ticket, claim_slot(ticket)};
        rc = record(mine, false, true, 0, before);
        rc = first_failure(rc, settle(mine, false));
        release_slot(mine.slot);
    }
    return rc;
}

bool sounds_for(const Place &place) {
    const Record record = read_record();
    if (place.ticket == 0 || !says_on(record) || !written_by(record, place)) {
        return false;
    }
    return chip_bit() == 1;
}

int end_switch(const Place &place, bool anyway) {
    const int held = hold_slot(place);
    if (held < 0 && held != -EAGAIN) {
        return held == -ESTALE ? 0 : held;  // a later switch has the slot now
    }
    const Record record = read_record();
    const bool act = anyway ? !later(record, place) : written_by(record, place) && record.on;
    int rc = 0;
    if (act) {
        bool silenced = false;
        rc = switch_to(false, place, 0, silenced);
        rc = first_failure(rc, store_state());
    }
    if (held == 0) {
        release_slot(place.slot);
    }
    return rc;
}

int end_overdue() {
    const Record record = read_record();
    if (!says_on(record) || record.deadline == 0 || steps::now_ns() < record.deadline) {
        return 0;
    }
    const int rc = end_switch(Place{record.ticket, record.slot}, false);
    return rc < 0 ? rc : 1;
}

int signal_state(const Record &record) {
    return record.found == Found::unreadable ? chip_bit() : (says_on(record) ? 1 : 0);
}

int store_state() {
    Record record = read_record();
    for (int round = 0; round < settle_rounds; ++round) {
        const int on = signal_state(record);
        if (on < 0) {
            return 0;  // neither the record nor the chip tells: nothing is stored
        }
        const char *want = on == 1 ? "on" : "off";
        errno = 0;
        const char *stored = zemoNvramConfig_get(lm48560_signal_key);
        if (stored == nullptr && errno != 0) {
            return at(Step::store, -errno);
        }
        const bool behind = stored == nullptr ? on == 1 : std::strcmp(stored, want) != 0;
        if (behind) {
            const int rc = zemoNvramConfig_set_nowait(lm48560_signal_key, want);
            if (rc == -EWOULDBLOCK) {
                steps::thread_state().store_left = true;
                return 0;
            }
            if (rc < 0) {
                return at(Step::store, rc);
            }
            steps::thread_state().store_caught_up = true;
        }
        const Record again = read_record();
        if (same(again, record)) {
            return 0;
        }
        record = again;
    }
    return at(Step::settle, -EBUSY);
}

}  // namespace siren
