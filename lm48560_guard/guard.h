// SPDX-License-Identifier: MIT
// The guardian of a timed switch-on (guard.cpp says what it does), as a
// function: the library's lm48560-guard runs it, and so does the tools'
// executable when it is started as lm48560-guard.
#ifndef LM48560_GUARD_GUARD_H
#define LM48560_GUARD_GUARD_H

// lm48560-guard's main(): returns the exit status.
int guard_main(int argc, char **argv);

#endif
