// SPDX-License-Identifier: MIT
#include "chip/bus_errors.h"

#include "shared/errors.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace platform {

namespace {

// The bus as i2cdetect names it: N of /dev/i2c-N, else the node's path.
const char *bus_number(const char *bus) {
    // "/dev/i2c-1" gives "1", while a path such as "/tmp/bus" comes back whole. The result points
    // into the caller's string, so it lives only as long as that does.
    constexpr std::string_view prefix = "/dev/i2c-";
    return std::string_view(bus).starts_with(prefix) ? bus + prefix.size() : bus;
}

// A chip that does not acknowledge its address: ENXIO from most adapters,
// EREMOTEIO from some, ENODEV from i2c-stub, ETIMEDOUT from a bus held low.
bool no_answer(int err) {
    return err == ENXIO || err == EREMOTEIO || err == ENODEV || err == ETIMEDOUT;
}

}  // namespace

// Open and functions print neither the address nor the register, and select prints no register, so
// a caller passes 0 for what its step lacks.
int note_bus_failure(BusStep step, int err, const char *bus, int address, int reg) {
    const char *cause = std::strerror(err);
    // Only a transfer puts the address on the wire. The same errno from an earlier step concerns
    // the node or adapter, so blaming the chip there would mislead; ENXIO from opening the node is
    // an example. Other transfer errors, such as EIO, fall through to the switch.
    if ((step == BusStep::read || step == BusStep::write) && no_answer(err)) {
        return note_failure(-err,
                            "nothing answers at 0x%02x on %s (%s register %d: %s): check the "
                            "chip's address (LM48560_I2C_ADDR) with 'i2cdetect -y %s'",
                            address, bus, step == BusStep::read ? "reading" : "writing", reg, cause,
                            bus_number(bus));
    }
    switch (step) {
    case BusStep::open:
        // The advice changes only the text: the status stays -err, so callers can still tell a
        // missing node from a refused one.
        if (err == ENOENT) {
            return note_failure(-err,
                                "%s: cannot open the bus node: %s (load the bus nodes with "
                                "'modprobe i2c-dev', or set LM48560_I2C_BUS to the bus: "
                                "ls /dev/i2c-*)",
                                bus, cause);
        }
        if (err == EACCES || err == EPERM) {
            return note_failure(-err,
                                "%s: cannot open the bus node: %s (run as root, or give the "
                                "user the node: a udev rule such as SUBSYSTEM==\"i2c-dev\", "
                                "GROUP=\"i2c\", MODE=\"0660\" and the user in group i2c)",
                                bus, cause);
        }
        return note_failure(-err, "%s: cannot open the bus node: %s", bus, cause);
    case BusStep::functions:
        // ENOSYS is folded into -ENOTTY here, the one place where the status differs from -err.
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
    // Reached only by a value outside the enumerators; having no default case lets the compiler
    // warn when a new step is left out.
    return note_failure(-err, "%s: %s", bus, cause);
}

// The adapter did answer the query, so there is no errno to pass on and the status is fixed.
int note_no_byte_data(const char *bus) {
    return note_failure(-EOPNOTSUPP, "%s does not support SMBus byte-data transfers", bus);
}

// Takes the text rather than a number, because it may not parse at all. "0x80" does parse, to 128,
// but lies above 0x77 (119) and is refused too.
int note_bad_address(const char *text) {
    return note_failure(-EINVAL,
                        "invalid chip address \"%s\": LM48560_I2C_ADDR takes a 7-bit address "
                        "from 0x03 to 0x77",
                        text);
}

}  // namespace platform
