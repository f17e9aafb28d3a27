// SPDX-License-Identifier: MIT
// What the model's scheduler (model.cpp) and its steps (model_steps.cpp)
// share: the processes as the scheduler keeps them, and the step that hands
// the turn back.
#ifndef LM48560_TESTS_MODEL_INTERNAL_H
#define LM48560_TESTS_MODEL_INTERNAL_H

#include "model.h"
#include "model_context.h"
#include "siren.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace model::internal {

enum class Op : std::uint8_t {
    hold,       // a byte within the process, waiting
    wait_lock,  // a byte's file lock, waiting
    try_lock,   // either, not waiting
    unlock,
    read_bytes,
    write_bytes,
    cut,
    reg_get,
    reg_set,
    store_get,
    store_set,
    timed_wait,
    ticket,
    stuck,  // waits for what never comes
};

// How a step may fail: the scheduler's choices beside its plain run.
enum class Fault : std::uint8_t { none, fail, busy, kill };

struct AlarmVars {
    std::int32_t on, pull_high, dual, freq, time, sleep, duration, interval;
    std::uint8_t freq1, freq2;
};

struct Proc {
    Process process;  // as given, and what its run left
    int program = 0;
    std::vector<std::string> words;
    std::vector<char *> argv;
    Context context;
    bool finished = false;
    bool started = false;  // took a step
    Op op = Op::unlock;
    int arg = 0;
    int may_fail = 0;           // the faults the pending step may take (bits of Fault)
    bool timeout = false;       // the scheduler's choice for a wait
    Fault fault = Fault::none;  // ... and for a step that may fail
    int holds = 0;              // locks taken so far
    std::uint64_t history = 0;  // everything its steps read
    siren::ThreadState layer;   // the chip layer's state of this thread
    std::string returned;       // what its last store get returned
    bool duration_failed = false;
    bool wrote_chip = false;   // wrote register 0
    int chip_bit = -1;         // bit 0 of its last write of register 0
    std::uint64_t ticket = 0;  // its last ticket
    std::uint64_t last_slot_ticket = 0;
    std::uint64_t clock = 1;  // its monotonic clock: a timed wait's nap moves it to the deadline
};

extern Device dev;
// For each program, the thread (process index) that holds each lock byte
// within it, -1.
extern std::vector<std::array<int, lock_bytes>> thread_owners;
extern std::vector<std::unique_ptr<Proc>> procs;
extern std::vector<Event> events;
extern int self;
extern int stopped_in;
extern std::uint64_t ticket_counter;

extern bool searching;   // an order runs: the processes' steps wait for the search's choice
extern int chosen;       // the process that a process chose to go on
extern int turn_ended;   // the process whose turn came back to the scheduler
extern int faults_used;  // in the order that runs

Proc &me();

// The processes, as the search drives them (model.cpp).

// Makes the processes of an order anew from `initial`; each runs up to its
// first step, one after the other.
void start(const Device &initial, const std::vector<Process> &processes);

// A run cut short leaves its processes' stacks as they are: the tool and the
// chip layer keep nothing there that needs undoing (they allocate nothing),
// and each run makes its contexts anew.
void stop();

// Runs process `index` up to its next step, or to its end.
void give_turn(std::size_t index);

inline bool live(const Proc &p) { return !p.finished && !p.process.killed; }

// A program dies whole: its threads with it, its locks with them.
void kill_program(int program);

// Whether process `i`, waiting on the byte its step names, may go on.
bool lock_free(const Proc &p, std::size_t i);

// Whether the holder of what `p` waits for may be stopped past the limit.
bool holder_stopped(const Proc &p);

// A thread that calls the library while another thread of its program
// holds register 0's lock starts once that holder has its lock.
bool waits_to_start(const Proc &p);

// The state of the device and the processes, for the search's cache.
std::uint64_t state_hash();

// The search's choice of the process that takes the next step (model_search.cpp).
int decide();

// Hands the turn back to the scheduler before step `op`. A step that no
// other process of the model can see (`visible` false) goes on without a
// turn, since no order of it against the others' steps changes what any of
// them sees. `may_fail`: the faults the step may take (bits of Fault).
void step(Op op, int arg, bool visible = true, int may_fail = 0);

// What the step read: it decides what the process does next.
void saw(std::int64_t result);

// Notes an event for the check.
void note(Event::Kind kind, std::uint64_t ticket = 0, int state = 0);

// Notes, once for each, that this process wrote register 0 after another's
// slot write had failed (a write of the failed switch's own would undo it).
void note_chip_after_unrecorded();

inline std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
    hash ^= value + 0x9E3779B97F4A7C15ULL + (hash << 6) + (hash >> 2);
    return hash * 0xFF51AFD7ED558CCDULL;
}

// Folds `size` bytes into the hash eight at a time.
inline std::uint64_t mix_bytes(std::uint64_t hash, const void *bytes, std::size_t size) {
    const auto *b = static_cast<const unsigned char *>(bytes);
    for (; size >= 8; size -= 8, b += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, b, 8);
        hash = mix(hash, word);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, b, size);
    return mix(mix(hash, tail), size);
}

constexpr int bit(Fault fault) { return 1 << static_cast<int>(fault); }

}  // namespace model::internal

#endif
