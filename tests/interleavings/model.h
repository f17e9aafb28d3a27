// SPDX-License-Identifier: MIT
// A device on which the lm48560 tool's processes take turns at every step.
//
// Each process runs the tool's real code (run_tool and the chip layer under
// it) in a thread of its own. Every step that reaches what processes share
// (a lock of the chip lock file, the siren's record, a register, a store key,
// the timed wait) first waits for the scheduler's turn, so the scheduler
// decides the order of every such step. A process's own memory (the
// alarm-state variables) is swapped in and out at each turn; what the chip
// layer keeps per thread is per process here.
//
// explore() visits every order: a depth-first search over the scheduler's
// choices that runs each order from the start, and cuts a run short at a
// state it has reached before (the device, and for each process its pending
// step and everything its steps have read so far, which decides what it does
// next).
#ifndef LM48560_TESTS_MODEL_H
#define LM48560_TESTS_MODEL_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace model {

// The shared device.
struct Device {
    std::array<std::uint8_t, 4> registers{};
    std::array<unsigned char, 32> lock_file{};  // the chip lock file's bytes
    std::size_t lock_file_size = 0;
    std::array<int, 9> owner{-1, -1, -1, -1, -1, -1, -1, -1, -1};  // exclusive lock holders
    std::uint32_t sharers = 0;  // processes that hold byte 8 shared
    std::map<std::string, std::string> store;
    std::uint64_t clock = 1;
};

// The siren's record in the chip lock file, where the chip layer keeps it.
inline constexpr std::size_t record_offset = 16;
inline constexpr std::size_t record_size = 13;

// Writes the siren's record into `device` as the chip layer writes it.
void put_record(Device &device, std::uint64_t generation, bool on);

struct Process {
    std::vector<std::string> args;  // the tool's arguments after its name
    std::string duration;           // what "siren_duration" reads as for it ("": none)
    bool stoppable = false;         // may be stopped past the lock limit while it holds one
    // What the run left:
    int status = -1;                                      // the tool's exit status
    std::vector<std::pair<std::uint64_t, bool>> records;  // each record it wrote
};

struct Stats {
    std::uint64_t runs = 0;    // orders run, whole or cut short at a state seen before
    std::uint64_t states = 0;  // distinct states reached
    std::uint64_t finals = 0;  // orders run to the end, and checked
    bool complete = true;      // false when the budget ran out first
};

struct Limits {
    int preemptions = -1;      // the most switches away from a process that could go on (-1: any)
    std::uint64_t budget = 0;  // the most states to visit (0: no limit)
};

// Runs every order of `processes` from `initial`, calling `check` with the
// device and the processes at the end of each. A process waiting for a lock
// that a stoppable process holds may also find that its holder kept it too
// long, as when that holder was stopped past the limit (it resumes later).
Stats explore(const Device &initial, const std::vector<Process> &processes, const Limits &limits,
              const std::function<void(const Device &, const std::vector<Process> &)> &check);

// The steps of the order being checked, one line each ("1 reg_set 0 -> 0":
// process 1 wrote register 0), for a check that fails to show.
std::string trace();

}  // namespace model

#endif
