// SPDX-License-Identifier: MIT
// The system steps that the siren's protocol (siren.h) takes besides the
// platform's register and store calls: the chip lock file's byte-range locks
// and bytes, the clock, the timed wait, and the layer's state per thread. They are one file of
// their own (siren_steps.cpp) so that a test can link its own versions, each a step that yields to
// its scheduler, under the protocol's real code.
#ifndef LM48560_SIREN_STEPS_H
#define LM48560_SIREN_STEPS_H

#include "siren.h"

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace siren::steps {

// This thread's state of the layer.
ThreadState &thread_state();

// Bytes of the chip lock file. Byte r (0 to 3) is register r's lock, an
// exclusive record lock; `unlocked_byte` is held shared by every process that
// switches the siren without register 0's lock, for as long as it does.
inline constexpr int unlocked_byte = 8;

// Takes byte `byte`'s exclusive lock, waiting while another process holds it,
// but no longer than LM48560_LOCK_WAIT_MS. Returns 0, -EAGAIN when the wait
// was over, or another negative errno.
int wait_lock(int byte);

// Takes it only if no other process holds it: 0, -EAGAIN, or a negative errno.
int try_lock(int byte);

// Releases byte `byte`'s lock (exclusive or shared).
void unlock(int byte);

// Takes the shared lock of `unlocked_byte`: 0 or a negative errno.
int share_unlocked();

// Whether another process holds a lock on `unlocked_byte`: 1, 0, or a
// negative errno.
int unlocked_by_other();

// Reads up to `size` bytes of the chip lock file at `offset` into `bytes`:
// the number read (0 when the file ends before it), or a negative errno.
long read_bytes(std::size_t offset, unsigned char *bytes, std::size_t size);

// Writes `size` bytes over the chip lock file at `offset`: 0 or a negative
// errno.
int write_bytes(std::size_t offset, const unsigned char *bytes, std::size_t size);

// Nanoseconds of the monotonic clock: a stamp no earlier one repeats.
std::uint64_t now_ns();

// ---- The timed wait and the ending signals ---------------------------------
// A signal whose default action ends the process, left at that action by the
// program, would end it with the siren sounding. While a switch-on runs, the
// layer's own handler takes that place (process-wide, so that it acts in
// every thread); signals that the program handles, ignores or blocks are left
// to it.

// Puts the layer's handler in place for each of `signals` whose action is
// the default, and forgets any signal caught before. The calling thread is
// the one that waits and ends the switch-on. Returns false, and does nothing,
// while another thread's switch-on has the watch.
bool watch_signals(const sigset_t &signals);

// Puts the default action back where the layer's handler still stands (a
// program that set its own meanwhile keeps it), then lets go a thread whose
// handler waits for the switch-on to end.
void unwatch_signals();

// The first watched signal caught since watch_signals(), or 0.
int caught_signal();

// Waits until now_ns() reaches `deadline`, or until a watched signal is
// caught, in any thread: its number, or 0 when the time is up. The program's
// own handlers run meanwhile and do not shorten the wait.
int wait_until(std::uint64_t deadline);

// Ends the process by `sig` with its default action, as it would have ended
// without the layer: with `program_mask` the calling thread's mask again.
// Returns only when the signal does not end it (the program has blocked it
// everywhere, or gave it a handler meanwhile).
void end_by_signal(int sig, const sigset_t &program_mask);

}  // namespace siren::steps

#endif
