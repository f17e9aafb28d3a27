// SPDX-License-Identifier: MIT
// The public headers alone, as a program of the device's includes them: CI
// compiles it as every C and C++ standard from C99 and C++11 on.
#include <lm48560_api.h>
#include <platform.h>

int lm48560_header_check(void);
int lm48560_header_check(void) { return lm48560_read_signal_status() + LM48560_REG_GAIN; }
