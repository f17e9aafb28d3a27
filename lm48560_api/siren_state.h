// SPDX-License-Identifier: MIT
// What the siren's layer keeps per thread about its last operation: the step
// that failed and the notes for its caller's message. The bottom of the
// layer: the system steps (siren_steps.h) keep it, the protocol (siren.h)
// fills it in.
#ifndef LM48560_SIREN_STATE_H
#define LM48560_SIREN_STATE_H

#include <cstdint>

namespace siren {

// The step of the last siren operation of this thread that failed, for its
// caller's message.
enum class Step : std::uint8_t {
    none,
    lock,    // the chip lock file could not be used
    chip,    // the register step (bus or simulated chip)
    record,  // the record could not be written (it was cut), or cannot be read
    settle,  // the record kept moving while bit 0 was set to match it
    store,   // "siren_signal" could not be stored
};

// How the last siren operation of this thread went, besides its result.
struct ThreadState {
    Step failed = Step::none;        // the first step that failed
    bool settling = false;           // a settling step is under way
    bool overtaken = false;          // a later switch stood: the chip settled to it
    bool uncut = false;              // its record write failed and the cut too
    bool store_left = false;         // "siren_signal" left behind (store busy)
    bool store_caught_up = false;    // "siren_signal" was behind, and was brought up
    bool duration_fallback = false;  // no duration could be read: the built-in limit
    int guard_error = 0;             // the guardian could not be started: a negative errno
};

}  // namespace siren

#endif
