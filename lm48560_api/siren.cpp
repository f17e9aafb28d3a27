// SPDX-License-Identifier: MIT
// The siren's protocol (siren.h): fenced steps on register 0, the record, and
// "siren_signal" following the record.
#include "siren.h"

#include "lm48560_api.h"
#include "platform.h"
#include "siren_steps.h"

#include <cerrno>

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
            (a.generation == b.generation && a.on == b.on && a.restart == b.restart));
}

bool says_on(const Record &record) { return record.found == Found::sound && record.on; }

// Whether the siren still belongs to the switch that recorded `generation`:
// a record that cannot be read (or a switch that could not be recorded,
// generation 0) counts as yes, so that a timed end that cannot tell switches
// off.
bool owns(std::uint64_t generation, const Record &record) {
    return generation == 0 || record.found != Found::sound || record.generation == generation;
}

// How one step on register 0 is fenced.
struct Fence {
    bool shared = false;         // holds the lock file's unlocked_byte shared
    bool full = false;           // settle by reading bit 0 back
    Record start;                // the record before the chip step
    std::uint64_t unlocked = 0;  // the count of switches without the lock, then
};

// Starts a step on register 0. `locked`: this thread holds register 0's
// lock. A switch without it takes its share and counts itself first. A step
// under the lock reads the record and the count, then asks for a share: a
// switch without the lock that began before that holds its share until it
// has settled, and one that begins later changes the count.
Fence begin(bool locked) {
    Fence fence;
    if (!locked) {
        fence.shared = steps::share_unlocked() == 0;
        count_unlocked_switch();
    }
    fence.start = read_record();
    fence.unlocked = unlocked_switches();
    fence.full =
        !locked || fence.start.found == Found::unreadable || steps::unlocked_by_other() != 0;
    return fence;
}

void end(const Fence &fence) {
    if (fence.shared) {
        steps::unlock(steps::unlocked_byte);
    }
}

// Records the switch to `on` that the chip step made: a new generation, in
// `left` (`restart`: off as the start-up restore records it). A record that
// moved since the fence began means another switch came in between: the
// step then settles in full.
//
// It runs under register 0's lock when this thread held it as the fence
// began: a switch that got the lock, and the restart's step, whose caller
// holds it. It runs without it when a switch-on or switch-off went on after
// its wait for the lock failed (a holder past LM48560_LOCK_WAIT_MS, or a lock
// file that failed), and for a restart's step whose caller does not hold it.
// That is safe because such a step was fenced as one without the lock before
// its chip step (begin(false)): it settles in full after this write, and a
// step under the lock that overlaps it sees its share of `unlocked_byte` or
// the count it raised, and settles in full too. Of two records written at
// once the later stands, and the settling sets bit 0 as it says.
int raise(Fence &fence, bool on, Record &left, bool restart = false) {
    const Record current = read_record();
    if (!same(current, fence.start)) {
        fence.full = true;
    }
    left = Record{Found::sound, next_generation(current), on, 0, restart};
    const int rc = write_record(left);
    if (rc < 0) {
        left = current;
        fence.full = true;
    }
    return at(Step::record, rc);
}

// Ends a step that left the record as `left`: when nothing can have come in
// between, one more read of the record and the count shows that they stood
// still. Else bit 0
// is read back and set as the latest record says, until the record stands
// still around that.
int settle(const Fence &fence, const Record &left) {
    Record now = read_record();
    if (!fence.full && same(now, left) && unlocked_switches() == fence.unlocked) {
        return 0;
    }
    for (int round = 0; round < settle_rounds; ++round) {
        if (now.found == Found::unreadable) {
            return at(Step::record, now.error);
        }
        const int on = says_on(now) ? 1 : 0;
        const int byte = i2cget_lm48560(LM48560_REG_SHUTDOWN);
        if (byte < 0) {
            return at(Step::chip, byte);
        }
        if ((byte & 1) != on) {
            const int rc =
                i2cset_lm48560(LM48560_REG_SHUTDOWN, static_cast<std::uint8_t>((byte & ~1) | on));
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

// Command 10: the flag, then register 0 cleared.
int silence() {
    lm48560_cmd_arg arg{};
    return send_lm48560_cmd(0, LM48560_CMD_ALARM_OFF, &arg);
}

}  // namespace

Step failed_step() { return steps::thread_state().failed; }

void clear_failure() { steps::thread_state().failed = Step::none; }

int switch_on(std::uint64_t &generation, bool &sounded) {
    generation = 0;
    const int locked = lock_shutdown();
    Fence fence = begin(locked == 0);
    lm48560_cmd_arg arg{};
    const int chip = send_lm48560_cmd(0, LM48560_CMD_ALARM_ON, &arg);
    sounded = chip == 0;
    int rc = 0;
    if (!sounded) {
        sw_alarm_on = 0;  // not switched on: neither record may say so
        rc = at(Step::chip, chip);
    } else {
        Record left;
        rc = raise(fence, true, left);
        if (rc == 0) {
            generation = left.generation;
        }
        rc = first_failure(rc, settle(fence, left));
    }
    end(fence);
    if (locked == 0) {
        unlock_shutdown();
    }
    return first_failure(rc, lock_failure(locked));
}

int switch_off(bool timed, std::uint64_t generation, bool &silenced) {
    // Silence first: when another process holds register 0, the chip is
    // silenced before the wait for its lock, and again under it, since that
    // holder may write what it read before.
    int locked = try_lock_shutdown();
    bool early = false;
    if (locked != 0) {
        if (!timed || owns(generation, read_record())) {
            silence();
            early = true;
        }
        locked = lock_shutdown();
    }
    Fence fence = begin(locked == 0);
    int rc = 0;
    silenced = true;
    if (timed && !owns(generation, fence.start)) {
        // A later switch took the siren over: it stays as that switch left
        // it, bit 0 put back should the early silencing have come after it.
        sw_alarm_on = 0;
        if (early) {
            fence.full = true;
            rc = settle(fence, fence.start);
        }
    } else {
        const int chip = silence();
        silenced = chip == 0;
        if (!silenced) {
            rc = at(Step::chip, chip);  // the chip may still sound: no record of "off"
        } else {
            Record left;
            rc = raise(fence, false, left);
            rc = first_failure(rc, settle(fence, left));
        }
    }
    end(fence);
    if (locked == 0) {
        unlock_shutdown();
    }
    return first_failure(rc, lock_failure(locked));
}

int write_shutdown(std::uint8_t value) {
    Fence fence = begin(holds_shutdown());
    int rc = at(Step::chip, i2cset_lm48560_mask(LM48560_REG_SHUTDOWN, value));
    // Without a lock file (a platform that has none) there is no record to
    // fence with: the masked write has kept bit 0, and that is all.
    const bool no_record = fence.start.found == Found::unreadable && fence.start.error != -EBADMSG;
    if (rc == 0 && !no_record) {
        // The mask keeps bit 0; a platform whose mask let it through would
        // have switched the siren past its record, so bit 0 is read back.
        if (((value & LM48560_SHUTDOWN_SIREN_BIT) != 0) != says_on(fence.start)) {
            fence.full = true;
        }
        rc = settle(fence, fence.start);
    }
    end(fence);
    return rc;
}

int restore_shutdown(int value, bool &restarted) {
    Fence fence = begin(holds_shutdown());
    restarted = fence.start.found != Found::sound || fence.start.restart;
    if (!restarted) {
        // A switch came since the restart: the siren is that switch's.
        end(fence);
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
        Record left;
        rc = raise(fence, false, left, true);
        rc = first_failure(rc, settle(fence, left));
    }
    end(fence);
    return rc;
}

bool sounds_for(std::uint64_t generation) {
    const Record record = read_record();
    if (generation == 0 || !says_on(record) || record.generation != generation) {
        return false;
    }
    const int byte = i2cget_lm48560(LM48560_REG_SHUTDOWN);
    return byte >= 0 && (byte & LM48560_SHUTDOWN_SIREN_BIT) != 0;
}

void silence_at_once() {
    silence();
    const Record current = read_record();
    write_record(Record{Found::sound, next_generation(current), false, 0, false});
}

int store_state(bool fallback) {
    Record record = read_record();
    for (int round = 0; round < settle_rounds; ++round) {
        const bool unreadable = record.found == Found::unreadable;
        const bool on = unreadable ? fallback : says_on(record);
        const int rc = zemoNvramConfig_set(LM48560_SIGNAL_KEY, on ? "on" : "off");
        if (rc < 0) {
            return at(Step::store, rc);
        }
        if (unreadable) {
            return 0;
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
