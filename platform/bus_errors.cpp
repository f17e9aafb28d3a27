// SPDX-License-Identifier: MIT
#include "bus_errors.h"

#include "errors.h"

#include <cerrno>
#include <cstring>

namespace platform {

// Turns a failed step on an I2C bus into a noted text and a negative errno for the platform call
// to give back. The caller hands in the errno it saved, and the step picks the wording; two more
// functions cover an adapter without the needed transfers and an unusable address, where no errno
// exists.
int note_bus_failure(BusStep step, int err, const char *bus, int address, int reg) {
    const char *cause = std::strerror(err);
    switch (step) {
    case BusStep::open:
        return note_failure(-err, "%s: cannot open the bus node: %s", bus, cause);
    case BusStep::functions:
        // Either errno means the node does not know the request, so both come back as -ENOTTY and
        // a caller has one value to test.
        if (err == ENOTTY || err == ENOSYS) {
            return note_failure(-ENOTTY, "%s is no I2C adapter", bus);
        }
        return note_failure(-err, "%s: cannot ask the adapter for its functions: %s", bus, cause);
    case BusStep::select:
        if (err == EBUSY) {
            return note_failure(
                -err,
                "%s: cannot select address 0x%02x: %s (a kernel driver holds the chip at "
                "that address)",
                bus, address, cause);
        }
        return note_failure(-err, "%s: cannot select address 0x%02x: %s", bus, address, cause);
    case BusStep::read:
        return note_failure(-err, "%s at 0x%02x: transfer from register %d failed: %s", bus,
                            address, reg, cause);
    case BusStep::write:
        return note_failure(-err, "%s at 0x%02x: transfer to register %d failed: %s", bus, address,
                            reg, cause);
    }
    // Each case above returns, so only a step outside the enumerators gets here.
    return note_failure(-err, "%s: %s", bus, cause);
}

int note_no_byte_data(const char *bus) {
    return note_failure(-EOPNOTSUPP, "%s does not support SMBus byte-data transfers", bus);
}

int note_bad_address(const char *text) {
    return note_failure(-EINVAL,
                        "invalid chip address \"%s\": LM48560_I2C_ADDR takes a 7-bit address "
                        "from 0x03 to 0x77",
                        text);
}

}  // namespace platform
