// SPDX-License-Identifier: MIT
// lm48560-guard, as the chip library installs it for its programs.
#include "guard.h"

int main(int argc, char **argv) { return guard_main(argc, argv); }
