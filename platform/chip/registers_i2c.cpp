// SPDX-License-Identifier: MIT
// Device build: the LM48560 behind Linux's i2c-dev. Each register is one
// SMBus byte-data transfer with the register index as the command byte.
//
// Settings: the bus device and the chip's 7-bit address default to the values
// fixed when building (LM48560_I2C_BUS, LM48560_I2C_ADDR); the environment
// variables of the same names override them.
//
// A failure is noted with the bus node, the address and the step that failed
// (bus_errors.h).
#include "chip/bus_errors.h"
#include "platform.h"
#include "shared/errors.h"
#include "shared/files.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

// The bus, once open, with the chip selected; its node and the chip's
// address are set before the descriptor is published.
std::atomic<int> bus_fd{-1};
const char *bus_name = "";
int bus_address = 0;

// Parses a 7-bit address in the range of ordinary chips (0x03 to 0x77).
int parse_address(const char *text) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < 0x03 || v > 0x77) {
        return platform::note_bad_address(text);
    }
    return static_cast<int>(v);
}

// Checks that the node is an adapter that has the transfers the registers
// need. Asked once, before anything is sent, so that any node that is no
// adapter says so, in the same words on every kernel.
int check_functions(int fd, const char *bus) {
    unsigned long funcs = 0;
    if (ioctl(fd, I2C_FUNCS, &funcs) < 0) {
        return platform::note_bus_failure(platform::BusStep::functions, errno, bus, 0, 0);
    }
    constexpr unsigned long needed = I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_WRITE_BYTE_DATA;
    return (funcs & needed) == needed ? 0 : platform::note_no_byte_data(bus);
}

// Opens the bus and selects the chip.
int open_and_select() {
    const char *bus = std::getenv("LM48560_I2C_BUS");
    const char *addr_text = std::getenv("LM48560_I2C_ADDR");
    if (bus == nullptr || *bus == '\0') {
        bus = LM48560_I2C_BUS;
    }
    if (addr_text == nullptr || *addr_text == '\0') {
        addr_text = LM48560_I2C_ADDR;
    }
    const int addr = parse_address(addr_text);
    if (addr < 0) {
        return addr;
    }
    const int fd = open(bus, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return platform::note_bus_failure(platform::BusStep::open, errno, bus, addr, 0);
    }
    int rc = check_functions(fd, bus);
    if (rc == 0 && ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(addr)) < 0) {
        rc = platform::note_bus_failure(platform::BusStep::select, errno, bus, addr, 0);
    }
    if (rc < 0) {
        close(fd);
        return rc;
    }
    bus_name = bus;
    bus_address = addr;
    return fd;
}

// The bus, opened once per process whatever its threads (files.h).
int open_bus() { return platform::keep_descriptor(bus_fd, open_and_select); }

int smbus_byte_data(char read_write, int reg, i2c_smbus_data &data) {
    platform::clear_failure();
    if (reg < 0 || reg >= LM48560_REGISTER_COUNT) {
        return platform::note_failure(-EINVAL, "the chip has no register %d (0 to %d)", reg,
                                      LM48560_REGISTER_COUNT - 1);
    }
    const int fd = open_bus();
    if (fd < 0) {
        return fd;
    }
    i2c_smbus_ioctl_data args{};
    args.read_write = static_cast<__u8>(read_write);
    args.command = static_cast<__u8>(reg);
    args.size = I2C_SMBUS_BYTE_DATA;
    args.data = &data;
    if (ioctl(fd, I2C_SMBUS, &args) < 0) {
        const auto step =
            read_write == I2C_SMBUS_READ ? platform::BusStep::read : platform::BusStep::write;
        return platform::note_bus_failure(step, errno, bus_name, bus_address, reg);
    }
    return 0;
}

}  // namespace

extern "C" int i2cget_lm48560(int reg) {
    i2c_smbus_data data{};
    const int rc = smbus_byte_data(I2C_SMBUS_READ, reg, data);
    return rc < 0 ? rc : data.byte;
}

extern "C" int i2cset_lm48560(int reg, uint8_t value) {
    i2c_smbus_data data{};
    data.byte = value;
    return smbus_byte_data(I2C_SMBUS_WRITE, reg, data);
}
