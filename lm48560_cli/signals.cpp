// SPDX-License-Identifier: MIT
// The tool's own handling of the signals that would end it: the chip library
// touches none, so the tool, a program, decides. While it changes register 0
// and the siren's records it holds them back; while a switch-on waits for its
// timed end it catches them, and the wait ends with the siren switched off.
#include "signals.h"

#include <array>

namespace {

volatile std::sig_atomic_t caught = 0;

extern "C" void on_ending_signal(int sig) {
    if (caught == 0) {
        caught = sig;
    }
}

}  // namespace

namespace tool_signals {

sigset_t ending() {
    constexpr std::array fixed{
        SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
        SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
        SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
    };
    sigset_t set;
    sigemptyset(&set);
    auto add = [&set](int sig) {
        struct sigaction action {};
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
            sigaddset(&set, sig);
        }
    };
    for (const int sig : fixed) {
        add(sig);
    }
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        add(sig);
    }
    return set;
}

sigset_t hold(const sigset_t &signals) {
    sigset_t old;
    sigprocmask(SIG_BLOCK, &signals, &old);
    return old;
}

void release(const sigset_t &old) { sigprocmask(SIG_SETMASK, &old, nullptr); }

const volatile std::sig_atomic_t *catch_ending() {
    const sigset_t signals = ending();
    struct sigaction ours {};
    ours.sa_handler = on_ending_signal;
    ours.sa_mask = signals;  // no SA_RESTART: a wait that a signal breaks looks again
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now {};
        if (sigismember(&signals, sig) == 1 && sig != SIGILL && sig != SIGBUS && sig != SIGFPE &&
            sig != SIGSEGV && sigaction(sig, nullptr, &now) == 0 &&
            (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL) {
            sigaction(sig, &ours, nullptr);
        }
    }
    return &caught;
}

}  // namespace tool_signals
