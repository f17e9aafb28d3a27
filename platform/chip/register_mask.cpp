// SPDX-License-Identifier: MIT
#include "platform.h"

// Passes a register write on to the shared update function with the fixed write mask.
extern "C" int i2cset_lm48560_mask(int reg, uint8_t value) {
    return lm48560_update_register(reg, value, LM48560_WRITE_MASK);
}
