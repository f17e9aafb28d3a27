// SPDX-License-Identifier: MIT
// The system steps that the siren's protocol (siren.h) takes besides the
// platform's register and store calls: the locks and bytes of the chip lock
// file, the clock, the naps of the timed wait, the guardian process, and the
// layer's state per thread. They are
// one file of their own (siren_steps.cpp) so that a test can link its own
// versions, each a step that yields to its scheduler, under the protocol's
// real code.
#ifndef LM48560_SIREN_STEPS_H
#define LM48560_SIREN_STEPS_H

#include "siren_state.h"

#include <cstddef>
#include <cstdint>

namespace siren::steps {

// This thread's state of the layer.
ThreadState &thread_state();

// ---- Locks -----------------------------------------------------------------
// A lock of the chip lock file is a byte's record lock, which belongs to the
// process: two threads of one program would both "hold" it. So every lock is
// taken in two layers, by lm48560_lock.cpp: first within the process (one
// thread at a time holds a byte), then in the file (one process at a time).

// Takes byte `byte` within this process for the calling thread: 0 (also when
// this thread holds it already), or -EAGAIN when another thread of the
// process still holds it at `deadline` (now_ns(); 0: do not wait).
int hold_in_process(int byte, std::uint64_t deadline);

// Lets byte `byte` go within the process, when the calling thread holds it;
// returns whether it did (another thread's hold is left alone).
bool release_in_process(int byte);

// Takes byte `byte`'s exclusive record lock, waiting while another process
// holds it, but no longer than until `deadline` (0: do not wait). Returns 0,
// -EAGAIN when the wait was over, or another negative errno.
int wait_lock(int byte, std::uint64_t deadline);

// Releases byte `byte`'s record lock.
void unlock(int byte);

// ---- Bytes of the chip lock file --------------------------------------------

// Reads up to `size` bytes at `offset` into `bytes`: the number read (0 when
// the file ends before it), or a negative errno.
long read_bytes(std::size_t offset, unsigned char *bytes, std::size_t size);

// Writes `size` bytes over the file at `offset`: 0 or a negative errno.
int write_bytes(std::size_t offset, const unsigned char *bytes, std::size_t size);

// Cuts the file to `size` bytes: 0 or a negative errno.
int cut_file(std::size_t size);

// Nanoseconds of the monotonic clock, device-wide: a stamp no earlier one
// repeats in this process.
std::uint64_t now_ns();

// A command's ticket: its place in the order of the siren's commands, the
// monotonic clock when it starts.
std::uint64_t ticket();

// ---- The timed wait and its guardian ----------------------------------------

// How often a timed wait looks at the record, so that a switch from another
// thread or process ends it.
inline constexpr std::uint64_t nap_ns = 100000000;

// Sleeps until now_ns() reaches `deadline`, or for nap_ns, whichever comes
// first; a signal handler of the program's may end it sooner.
void nap(std::uint64_t deadline);

// Starts the guardian of a timed switch-on: a process of its own session,
// with the default action for every signal, that ends the switch that wrote
// (`ticket`, `slot`) at `deadline`, or at once should this process end first
// (lm48560-guard). Returns its process id, or a negative errno when it could
// not be started.
int start_guard(std::uint64_t ticket, int slot, std::uint64_t deadline);

// The guardian's name: its installed program's, and the one the tools'
// executable is started by to run as the guardian.
inline constexpr char guard_name[] = "lm48560-guard";

// Makes the running executable the guardian that start_guard() starts,
// under the name lm48560-guard (unless LM48560_GUARD names another): for an
// executable that runs the guardian's code when it is started by that name,
// as the tools' does. Call it before any switch starts.
void guard_with_own_program();

// Whether the arguments of main() and the environment are those that
// start_guard() gives such an executable (it tells so besides the name).
bool started_as_guard(int argc, char **argv);

// Ends the guardian `pid` (start_guard's) and collects it: its switch-on's
// own timed end came.
void stop_guard(int pid);

// Keeps the calling thread from being cancelled until allow_cancel(`old`):
// a siren operation is not a cancellation point, so that no cancel leaves a
// lock or a switch half done.
int forbid_cancel();
void allow_cancel(int old);

}  // namespace siren::steps

#endif
