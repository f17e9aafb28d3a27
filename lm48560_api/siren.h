// SPDX-License-Identifier: MIT
// The siren's protocol: who may change bit 0 of register 0, and how the chip,
// the device-wide record and the stored "siren_signal" end telling the same
// truth, whatever the order of the processes that switch it.
//
// The record (in the chip lock file, lost at restart) says which switch came
// last: a generation that no two switches share, and the state it switched
// to. Only the siren's own steps change bit 0 and the record: a switch-on,
// a switch-off or a timed end, and the start-up restore. A write of the
// shutdown register keeps bit 0 as the chip holds it.
//
// Every step on register 0 runs under register 0's lock, waited for at most
// LM48560_LOCK_WAIT_MS; past that only a switch goes on, without it, and says
// so. Since a holder that was stopped may resume and write what it read
// before, every step is fenced: it reads the record before it touches the
// chip and again after, and when the record moved meanwhile, or a switch
// without the lock may be under way (such a switch holds the lock file's
// `unlocked_byte` shared while it runs), it settles: reads bit 0 back and
// writes it as the record says, until the record stands still. So the last
// step to touch the chip leaves bit 0 as the latest record says.
//
// "siren_signal" follows the record: a process that changed it writes the
// record's state (read again after the write, until it stands still), so the
// last writer writes the latest state. This is a store step: it runs after
// register 0's lock is released.
#ifndef LM48560_SIREN_H
#define LM48560_SIREN_H

#include <csignal>
#include <cstdint>

namespace siren {

enum class Found : std::uint8_t {
    none,        // no switch since the restart
    sound,       // generation and state as written
    unreadable,  // short, garbled, or the lock file failed: cannot tell
};

struct Record {
    Found found = Found::none;
    std::uint64_t generation = 0;
    bool on = false;
    int error = 0;         // unreadable: -EBADMSG (garbled or short), or the failure to read it
    bool restart = false;  // off, recorded by the start-up restore: still no switch since
};

// Reads the record. Always gives one: a failure to read counts as unreadable.
Record read_record();

// The first failure of a sequence of steps that all run: `so_far` if it is
// one, else `rc` if it is one, else 0.
inline int first_failure(int so_far, int rc) { return so_far < 0 ? so_far : (rc < 0 ? rc : 0); }

// The step of the last siren operation of this thread that failed, for its
// caller's message.
enum class Step : std::uint8_t {
    none,
    lock,    // the chip lock file could not be used
    chip,    // the register step (bus or simulated chip)
    record,  // the record could not be written, or cannot be read
    settle,  // the record kept moving while bit 0 was set to match it
    store,   // "siren_signal" could not be stored
};
Step failed_step();
// Forgets it: every siren operation starts with this.
void clear_failure();

// What the layer keeps for each thread (siren_steps.h gives this thread's).
struct ThreadState {
    Step failed = Step::none;       // failed_step()
    bool holding_shutdown = false;  // holds register 0's lock
};

// Register 0's lock, as lm48560_lock_register(0) takes it: whether this
// thread holds it decides how a step is fenced.
int lock_shutdown();
void unlock_shutdown();
bool holds_shutdown();
// Takes it only when it is free at once: 0, -EAGAIN, or a negative errno.
int try_lock_shutdown();

// The lock of register 0's stored value, "lm48560_shutdown": a write of the
// register and the restore hold it from the chip step to the stored value,
// so that both come in one order; register 0's own lock is the siren's, held
// for chip steps only, never across a store step. Waited for as a register's
// lock: 0, -EAGAIN past the limit, or a negative errno.
int lock_shutdown_value();
void unlock_shutdown_value();

// Writes the record as given: 0 or a negative errno.
int write_record(const Record &record);

// How many switches went without register 0's lock since the restart, and
// the count raised by one (by a switch that goes without it, before its
// first step). Only that it changed matters: a count that cannot be read
// never equals one read before.
std::uint64_t unlocked_switches();
void count_unlocked_switch();

// The generation of a new switch, after `current`: never one that an
// earlier switch had, and never wrapping back.
std::uint64_t next_generation(const Record &current);

// Switches on: the alarm-on command (flags, bit 0 set), then the record, as
// described above. `generation` receives the record's generation of this
// switch (0 when it could not be recorded); `sounded`, whether the chip step
// went through. Returns 0, -EAGAIN when it switched without register 0's
// lock, or the first failure.
int switch_on(std::uint64_t &generation, bool &sounded);

// Switches off: the chip (register 0 = 0x00, flag 0) before any wait for the
// lock, then the record. `timed`: the end of the timed switch-on whose switch
// had `generation`, which switches off only a siren that no later switch took
// over (a record that cannot be read counts as its own). `silenced`, whether
// the chip step went through (or, for a timed end, was not needed). Returns
// as switch_on does.
int switch_off(bool timed, std::uint64_t generation, bool &silenced);

// Command 2: the masked write of register 0, fenced. Bit 0 stays as the chip
// holds it. Returns 0 or the first failure.
int write_shutdown(std::uint8_t value);

// After a restart, with register 0's lock held: when no switch came since
// (the record says none, or only a restart's off, or cannot be read), writes
// bits 1 to 3 of `value` (a stored byte; -1: none) with bit 0 clear and
// records the siren as off; `restarted` is then true. When a switch came,
// leaves bit 0 and the record alone and writes `value` as command 2 does.
// Returns 0 or the first failure.
int restore_shutdown(int value, bool &restarted);

// Whether the siren sounds as the switch that recorded `generation` left
// it: the record is that switch's and says on, and bit 0 of register 0 is
// set. Anything else (a later switch, a record or a chip that cannot be
// read, generation 0) is no.
bool sounds_for(std::uint64_t generation);

// The last resort of a thread that caught an ending signal while the
// switch-on could not end (signal handler context): the flag 0, register 0 =
// 0x00 and the record off, with system calls only (the bus and the lock file
// were opened by the switch-on). No lock, no settling, no store step.
void silence_at_once();

// Stores "siren_signal" as the record says: "on" or "off" ("off" with no
// switch since the restart). `fallback`: the state to store when the record
// cannot be had at all (the lock file fails). Returns 0 or the first failure.
int store_state(bool fallback);

// lm48560_set_signal_on: the refusal, the switch-on, and with a stored
// duration the wait and the timed end. A signal that ended the wait (see
// siren_steps.h) ends the process when `end_by_signal` is true, as
// lm48560_set_signal_on does; else its number is returned, for the tool's
// exit status.
int signal_on(bool end_by_signal);

// The signals that the siren's operations hold back while they change the
// chip and its records (siren_steps.cpp, with the other system steps): every one whose default
// action ends the process and that can be caught, unless this process ignores it (as under nohup).
sigset_t ending_signals();

// Holds `signals` back in this thread; returns the mask to put back with
// release_signals.
sigset_t hold_signals(const sigset_t &signals);
void release_signals(const sigset_t &old);

}  // namespace siren

#endif
