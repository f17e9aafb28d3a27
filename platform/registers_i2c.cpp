// Device build: the LM48560 behind Linux's i2c-dev. Each register is one
// SMBus byte-data transfer with the register index as the command byte.
//
// Settings: the bus device and the chip's 7-bit address default to the values
// fixed when building (LM48560_I2C_BUS, LM48560_I2C_ADDR); the environment
// variables of the same names override them.
#include "platform.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

namespace {

constexpr int register_count = 4;
int bus_fd = -1;

// Parses a 7-bit address in the range of ordinary chips (0x03 to 0x77).
int parse_address(const char *text) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < 0x03 || v > 0x77) {
        return -EINVAL;
    }
    return static_cast<int>(v);
}

// Opens the bus and selects the chip, once per process.
int open_bus() {
    if (bus_fd >= 0) {
        return bus_fd;
    }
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
        return -errno;
    }
    if (ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(addr)) < 0) {
        const int err = errno;
        close(fd);
        return -err;
    }
    bus_fd = fd;
    return fd;
}

int smbus_byte_data(char read_write, int reg, i2c_smbus_data &data) {
    if (reg < 0 || reg >= register_count) {
        return -EINVAL;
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
    return ioctl(fd, I2C_SMBUS, &args) < 0 ? -errno : 0;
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
