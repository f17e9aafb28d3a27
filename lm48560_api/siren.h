// SPDX-License-Identifier: MIT
// The siren's protocol: who may change bit 0 of register 0, in which order,
// and how the chip, the device-wide record and the stored "siren_signal" end
// telling the same truth, whatever the order of the processes that switch it.
//
// Order: each command takes a ticket when it starts, before any wait (the
// monotonic clock, device-wide). The record keeps the ticket of the switch
// that stands; a command whose ticket is older than the record's was
// overtaken: it changes nothing on the chip but to settle it to the record.
// So the latest request wins, however long an earlier one stalled.
//
// The record (in the chip lock file, lost at restart) is a set of slots, one
// per switch under way: each switch writes only the slot it holds, and the
// record is the slot of the latest ticket. No write can undo another's.
//
// Act first, never undo: a switch's chip step comes before its record, and
// no later failure writes bit 0 back against it. A record that cannot be
// written is cut, so that every later step reads "cannot tell" rather than
// the old state, until the next switch records.
//
// Settling: every step that wrote register 0 then reads the record, reads
// bit 0 back and writes it as the record says (only a later ticket's, or its
// own), and again until the record stands still around that; so the last
// step to touch the chip leaves bit 0 as the latest record says. A record
// that cannot be read settles nothing.
//
// "siren_signal" follows the record lazily: a store step that cannot have
// the store at once is left, and every later siren command brings it up to
// the record first (store_state()). No store step comes before a chip step.
#ifndef LM48560_SIREN_H
#define LM48560_SIREN_H

#include "siren_state.h"

#include <csignal>
#include <cstdint>

namespace siren {

// The number of slots of the record: switches under way at once.
inline constexpr int record_slots = 16;

enum class Found : std::uint8_t {
    none,        // no switch since the restart
    sound,       // the latest switch, as written
    unreadable,  // cut, garbled, or the lock file failed: cannot tell
};

struct Record {
    Found found = Found::none;
    std::uint64_t ticket = 0;    // of the switch that stands
    int slot = -1;               // its slot, which orders equal tickets
    bool on = false;             // the state it switched to
    bool restart = false;        // off, by the start-up restore: no switch since
    std::uint64_t deadline = 0;  // a timed switch-on's end (now_ns()), 0: none
    int error = 0;               // unreadable: -EBADMSG (cut or garbled), or the failure
};

// A place in the order: a ticket and, once written, its slot.
struct Place {
    std::uint64_t ticket = 0;
    int slot = -1;
};

// Whether `record` stands after `place` (a later ticket, or the same ticket
// from a later slot).
bool later(const Record &record, const Place &place);

// Whether `record` is the one `place` wrote.
inline bool written_by(const Record &record, const Place &place) {
    return record.found == Found::sound && record.ticket == place.ticket &&
           record.slot == place.slot;
}

// A ticket for a command starting now.
std::uint64_t take_ticket();

// Reads the record. Always gives one: a failure to read counts as unreadable.
Record read_record();

// Writes the slot that `place` holds: its ticket, `on`, `restart` and
// `deadline`. 0 or a negative errno.
int write_slot(const Place &place, bool on, bool restart, std::uint64_t deadline);

// Writes the record's mark, which a switch that found no record it could
// read writes after its slot: 0 or a negative errno.
int write_mark();

// Finds a slot of the record for a switch with `ticket` and holds it (a
// byte's lock, within the process and in the file) until release_slot(): one
// that no live thread holds and that holds no later ticket. Returns its
// index, 0 to record_slots - 1, or a negative errno (-EBUSY: none free).
int claim_slot(std::uint64_t ticket);
void release_slot(int slot);

// Holds the slot that `place` claimed, for a process that ends another's
// switch: 0 when it is now held here (release_slot() it), -EAGAIN when the
// switch's own process still holds it, -ESTALE when a later switch's ticket
// is in it now, or another negative errno.
int hold_slot(const Place &place);

// Cuts the record, so that it reads as unreadable until the next switch
// records: 0 or a negative errno.
int cut_record();

// The first failure of a sequence of steps that all run: `so_far` if it is
// one, else `rc` if it is one, else 0.
inline int first_failure(int so_far, int rc) { return so_far < 0 ? so_far : (rc < 0 ? rc : 0); }

Step failed_step();
bool overtaken();
int guard_error();
bool store_left();
bool store_caught_up();
bool duration_fallback();
bool record_uncut();
// Forgets it all: every siren operation starts with this.
void clear_failure();

// Register 0's lock, as lm48560_lock_register(0) takes it.
int lock_shutdown();
void unlock_shutdown();
// Takes it only when it is free at once: 0, -EAGAIN, or a negative errno.
int try_lock_shutdown();

// The lock of register 0's stored value, "lm48560_shutdown": a write of the
// register and the restore hold it from the chip step to the stored value,
// so that both come in one order; register 0's own lock is the siren's, held
// for chip steps only, never across a store step. Waited for as a register's
// lock: 0, -EAGAIN past the limit, or a negative errno.
int lock_shutdown_value();
void unlock_shutdown_value();

// Switches to `on` for the command whose place is `mine` (its ticket, and
// the slot it holds, or -1 when it could claim none): the chip step (the
// alarm-on or alarm-off command), then its slot, then settling. A timed
// switch-on gives its `deadline`; its timed end is a switch to off with the
// same place, which a later switch overtakes as it overtakes the switch-on.
// `chip`: whether the chip step went through (for a switch that was
// overtaken: whether the chip was settled to the record). Returns 0, -EAGAIN
// when it switched without register 0's lock, or the first failure.
int switch_to(bool on, const Place &mine, std::uint64_t deadline, bool &chip);

// Command 2: the masked write of register 0, settled. Bit 0 stays as the
// record says. Returns 0 or the first failure.
int write_shutdown(std::uint8_t value);

// After a restart, with register 0's lock held, for the restore with
// `ticket`: when no switch came since (no record, or only a restart's off),
// writes bits 1 to 3 of `value` (a stored byte; -1: none) with bit 0 clear
// and records the siren as off; `restarted` is then true. When a switch came,
// or the record cannot be read, leaves bit 0 and the record alone and writes
// `value` as command 2 does. Returns 0 or the first failure.
int restore_shutdown(std::uint64_t ticket, int value, bool &restarted);

// Whether the siren sounds as the switch that wrote `place` left it: the
// record is that switch's and says on, and bit 0 of register 0 is set.
bool sounds_for(const Place &place);

// The timed end of the switch-on with `place`, for another process than
// the one that made it (its guardian, or a command that finds its deadline
// past): a switch to off with that place, as its own timed end. `anyway`
// (the guardian): unless a later switch stands, whatever the record says,
// since its caller may have died between its chip step and its record; else
// only while the record holds that switch, on. The slot is held here when
// its holder is gone; a slot that a later switch took since is left alone.
// Returns 0 or the first failure.
int end_switch(const Place &place, bool anyway);

// Ends a timed switch-on whose deadline is past while the record still
// holds it on (its caller and its guardian are both gone): 0 when there was
// none, 1 when one was ended, or the first failure.
int end_overdue();

// Bit 0 of register 0 as the chip holds it: 1, 0, or -1 when it cannot be
// read.
int chip_bit();

// What "siren_signal" holds for `record`: 1 on, 0 off ("off" with no switch
// since the restart); for a record that cannot be read, bit 0 as the chip
// holds it, or -1 when that cannot be read either.
int signal_state(const Record &record);

// Brings "siren_signal" to what the record says (signal_state()), without
// waiting for the store: when the store is busy, it is left for later
// (store_left()). Notes store_caught_up() when it was behind. Returns 0 or
// the first failure (of reading "siren_signal", or of storing it).
int store_state();

// lm48560_set_signal_on: the refusal, the switch-on, and with a stored
// duration its guardian, the wait and the timed end. The wait ends early
// when a later switch takes over (LM48560_SIGNAL_ENDED_EARLY), or when `*stop` (if given)
// turns non-zero: the caller's signal handler sets it, and the timed end
// follows at once. `sounding`, when given, is called once the siren sounds,
// before the wait: the tool says there what its user should know at once.
// Returns 0, LM48560_SIGNAL_ENDED_EARLY, or the first failure.
int signal_on(const volatile std::sig_atomic_t *stop, void (*sounding)() = nullptr);

}  // namespace siren

#endif
