// SPDX-License-Identifier: MIT
// The texts of failures on an i2c-dev bus, noted for describe() (errors.h).
// The device build's register access uses them; they are built in both
// flavours, so that the host's unit tests can check each text.
#ifndef LM48560_PLATFORM_BUS_ERRORS_H
#define LM48560_PLATFORM_BUS_ERRORS_H

#include <cstdint>

namespace platform {

// The steps of reaching a register of the chip, in their order.
enum class BusStep : std::uint8_t {
    open,       // opening the bus node
    functions,  // asking the adapter what it supports (I2C_FUNCS)
    select,     // selecting the chip's address (I2C_SLAVE)
    read,       // an SMBus byte-data read of a register
    write,      // an SMBus byte-data write of a register
};

// Notes that `step` failed with errno `err` on the bus node `bus`, for the
// chip at `address` and the register `reg` where the step has them. Returns
// the status for the platform call to give back: -err, except that a node
// refusing I2C_FUNCS as an unknown request (ENOTTY; ENOSYS from an emulator
// that passes no i2c-dev request on) is no I2C adapter: -ENOTTY.
int note_bus_failure(BusStep step, int err, const char *bus, int address, int reg);

// Notes that the adapter behind `bus` lacks the SMBus byte-data transfers
// that the registers need. Returns -EOPNOTSUPP.
int note_no_byte_data(const char *bus);

// Notes a chip address that is not a 7-bit address of an ordinary chip
// (0x03 to 0x77). Returns -EINVAL.
int note_bad_address(const char *text);

}  // namespace platform

#endif
