/*
 * Changes only the masked bits of a register, through one read and one write.
 */
#include "platform.h"

extern "C" int i2cset_lm48560_mask(int reg, uint8_t value) {
    const int old = i2cget_lm48560(reg);
    if (old < 0) {
        return old;
    }
    // Value 0xFF over a held 0x51 gives 0x0E | 0x51 = 0x5F.
    const auto merged = static_cast<uint8_t>((value & LM48560_WRITE_MASK) |
                                             (static_cast<unsigned>(old) & ~LM48560_WRITE_MASK));
    return i2cset_lm48560(reg, merged);
}
