// SPDX-License-Identifier: MIT
// A device on which the lm48560 tool's processes (and the threads of a
// program that uses the chip library) take turns at every step, and on which
// steps fail and processes die.
//
// Each process runs the real code (the tool's run_tool, or a library call,
// and the chip layer under it) on a stack of its own. Every step that reaches
// what processes share (a lock of the chip lock file, the siren's record, a
// register, a store key, the timed wait) first waits for the scheduler's
// turn, so the scheduler decides the order of every such step. At a step it
// may also make the step fail (a chip write, a write or cut of the record, a
// store step that finds the store held or failing, the read of the
// duration), or kill the process there. A program's own memory (the
// alarm-state variables) is swapped in and out at each turn; what the chip
// layer keeps per thread is per process here.
//
// explore() visits every order: a depth-first search over the scheduler's
// choices that runs each order from the start, and cuts a run short at a
// state it has reached before (the device, and for each process its pending
// step and everything its steps have read so far, which decides what it does
// next, and what the check will look at).
#ifndef LM48560_TESTS_MODEL_H
#define LM48560_TESTS_MODEL_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace model {

inline constexpr std::size_t lock_bytes = 64;
inline constexpr std::size_t lock_file_max = 640;

// The siren's record in the chip lock file, as the chip layer lays it out:
// its mark at 64, then from 96 a slot of 32 bytes for each switch (the
// ticket in its first 8 bytes, little-endian, the state at 16). Lock bytes
// from 32 are the slots'.
inline constexpr std::size_t record_mark_offset = 64;
inline constexpr std::array<unsigned char, 8> record_mark{'L', 'M', '4', '8', '5', '6', '0', 1};
inline constexpr std::size_t slots_offset = 96;
inline constexpr std::size_t slot_size = 32;
inline constexpr int record_slots = 16;
inline constexpr int slot_lock_byte = 32;

// The little-endian number in `size` bytes from `bytes`.
inline std::uint64_t load_le(const unsigned char *bytes, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The shared device.
struct Device {
    std::array<std::uint8_t, 4> registers{};
    std::array<unsigned char, lock_file_max> lock_file{};  // the chip lock file's bytes
    std::size_t lock_file_size = 0;
    std::array<int, lock_bytes> file_owner{};  // the program holding a byte's file lock, -1
    std::map<std::string, std::string> store;
    Device() { file_owner.fill(-1); }
};

// What a process runs.
enum class Body : std::uint8_t {
    tool,       // the lm48560 tool with `args`
    raw_write,  // a program's thread: lm48560_lock_register(0), register 0 = 0x07, unlock
    off_call,   // a program's thread: lm48560_set_signal_off(0)
    guard,      // a guardian: ends the switch (guard_ticket, guard_slot), as lm48560-guard
};

struct Process {
    std::vector<std::string> args;  // the tool's arguments after its name
    std::string duration;           // what "siren_duration" reads as for it ("": none)
    bool stoppable = false;         // may be stopped past the lock limit while it holds one
    Body body = Body::tool;
    int program = -1;  // threads of one program share a number (-1: a program of its own)
    std::uint64_t guard_ticket = 0;  // Body::guard: the switch it ends
    int guard_slot = -1;
    // What the run left:
    int status = -1;         // the exit status (the call's result for a thread); -2: waits for ever
    bool killed = false;     // died at a step
    bool overtaken = false;  // its last siren operation found a later switch standing
};

// What happened, in order, for the check.
struct Event {
    enum Kind : std::uint8_t {
        slot_written,  // a switch wrote its slot: `ticket`, `state` (1 on, 0 off, 2 restart)
        slot_failed,   // ... tried, and the write failed
        cut,           // the record was cut after a failed write
        cut_failed,    // ... or the cut failed too
        chip_failed,   // a write of register 0 failed (`state` 1: one that settles)
        store_failed,  // a store step found the store held, or failing
        duration_failed,
        died,                   // the process died (after it wrote register 0: `state` 1)
        raw_write,              // a program's own write of register 0 under its lock
        chip_after_unrecorded,  // another process wrote register 0 after the
                                // write of the slot of `ticket` failed
    };
    Kind kind;
    int proc;
    std::uint64_t ticket = 0;
    int state = 0;
};

struct Stats {
    std::uint64_t runs = 0;    // orders run, whole or cut short at a state seen before
    std::uint64_t states = 0;  // distinct states reached
    std::uint64_t finals = 0;  // orders run to the end, and checked
    bool complete = true;      // false when a worker of the search failed
};

struct Limits {
    int preemptions = -1;  // the most switches away from a process that could go on (-1: any)
    int faults = 0;        // the most failed steps and deaths in one order
};

// Runs every order of `processes` from `initial`, calling `check` with the
// device, the processes and the events at the end of each. A process waiting
// for a lock that a stoppable process holds may also find that its holder
// kept it too long, as when that holder was stopped past the limit (it
// resumes later).
Stats explore(const Device &initial, const std::vector<Process> &processes, const Limits &limits,
              const std::function<void(const Device &, const std::vector<Process> &,
                                       const std::vector<Event> &)> &check);

// The steps of the order being checked, one line each ("1 reg_set 0 -> 0":
// process 1 wrote register 0), for a check that fails to show.
std::string trace();

// Writes a slot of the siren's record into `device`, with its mark, as the
// chip layer writes them.
void put_record(Device &device, int slot, std::uint64_t ticket, bool on);

}  // namespace model

#endif
