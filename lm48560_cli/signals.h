// SPDX-License-Identifier: MIT
// The tool's handling of the signals that would end it (signals.cpp).
#ifndef LM48560_CLI_SIGNALS_H
#define LM48560_CLI_SIGNALS_H

#include <csignal>

namespace tool_signals {

// Every signal whose default action ends the process and that can be
// caught, unless it is ignored (as under nohup).
sigset_t ending();

// Holds `signals` back; returns the mask to put back with release().
sigset_t hold(const sigset_t &signals);
void release(const sigset_t &old);

// Catches each of ending() sent to the tool that is at its default action (a
// fault of its own, SIGSEGV, SIGBUS, SIGFPE or SIGILL, keeps it): the number of the first one
// caught shows in the flag returned, 0 until then.
const volatile std::sig_atomic_t *catch_ending();

}  // namespace tool_signals

#endif
