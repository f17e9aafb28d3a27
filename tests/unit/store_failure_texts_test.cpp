// SPDX-License-Identifier: MIT
// The texts of the platform's failures, which name the object that failed:
// the register file, a store file, the store's size limit, and each step of
// reaching the chip on an i2c-dev bus.
#include "chip/bus_errors.h"
#include "shared/errors.h"
#include "store_fixture.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace store_test;

// describe() names the object that failed only for the failure the platform
// noted, and only until the next platform call.
TEST_F(Store, AFailureIsDescribedWithItsObjectAndNeverLater) {
    const std::string regs = (ram() / "lm48560-regs").string();
    fs::create_directories(regs);  // the register file, a folder
    ASSERT_EQ(i2cset_lm48560(2, 0x1F), -EISDIR);
    EXPECT_EQ(platform::describe(-EISDIR),
              regs + ": cannot open the register file: " + std::strerror(EISDIR));
    EXPECT_STREQ(platform::describe(-EIO), std::strerror(EIO));

    // A store call that fails notes its own file.
    fs::create_directories(working_file());
    const char *value = nullptr;
    ASSERT_EQ(nvram::get("k", value), -EINVAL);
    EXPECT_EQ(platform::describe(-EINVAL),
              working_file().string() + " is not a regular file: the store refuses it");

    // A failure, then a platform call that succeeds: the note is gone.
    ASSERT_EQ(i2cset_lm48560(2, 0x1F), -EISDIR);
    fs::remove(working_file());
    ASSERT_EQ(nvram::get("k", value), 0);
    EXPECT_STREQ(platform::describe(-EISDIR), std::strerror(EISDIR));
}

// A register file longer than the registers is damaged, and it is the
// register file that the text names, not a store file.
TEST_F(Store, ADamagedRegisterFileIsNamedAsSuch) {
    const std::string regs = (ram() / "lm48560-regs").string();
    write_bytes(regs, "\x01\x02\x03\x04\x05");
    ASSERT_EQ(i2cget_lm48560(2), -EUCLEAN);
    EXPECT_EQ(platform::describe(-EUCLEAN),
              regs + ": the register file is damaged: 5 bytes, more than the 4 registers");
    EXPECT_EQ(i2cset_lm48560(2, 1), -EUCLEAN);
    EXPECT_EQ(read_bytes(regs), "\x01\x02\x03\x04\x05");
    // A missing register file is the chip at power-up.
    fs::remove(regs);
    EXPECT_EQ(i2cget_lm48560(3), 0);
}

TEST_F(Store, TheSizeLimitInItsTextIsTheStoresOwn) {
    ASSERT_EQ(nvram::set("k", std::string(kLimit, 'x').c_str()), -EMSGSIZE);
    EXPECT_EQ(platform::describe(-EMSGSIZE),
              "the NVRAM store would pass its size limit of " + std::to_string(kLimit) + " bytes");
}

// What each step of reaching the chip on an i2c-dev bus says, with the status
// the platform call gives back.
TEST(BusFailureTexts, NameTheNodeTheAddressAndTheStep) {
    using platform::BusStep;
    struct Case {
        BusStep step;
        int err;
        int status;
        std::string text;
    };
    const std::string busy = std::strerror(EBUSY);
    const std::string denied =
        " (run as root, or give the user the node: a udev rule such as "
        "SUBSYSTEM==\"i2c-dev\", GROUP=\"i2c\", MODE=\"0660\" and the user in group i2c)";
    auto silent = [](const char *step, int err) {
        return "nothing answers at 0x58 on /dev/i2c-0 ("s + step +
               " register 2: " + std::strerror(err) +
               "): check the chip's address (LM48560_I2C_ADDR) with 'i2cdetect -y 0'";
    };
    const std::vector<Case> cases = {
        // A missing node and one the user may not open say what to do.
        {BusStep::open, ENOENT, -ENOENT,
         "/dev/i2c-0: cannot open the bus node: "s + std::strerror(ENOENT) +
             " (load the bus nodes with 'modprobe i2c-dev', or set LM48560_I2C_BUS to the bus: "
             "ls /dev/i2c-*)"},
        {BusStep::open, EACCES, -EACCES,
         "/dev/i2c-0: cannot open the bus node: "s + std::strerror(EACCES) + denied},
        {BusStep::open, EPERM, -EPERM,
         "/dev/i2c-0: cannot open the bus node: "s + std::strerror(EPERM) + denied},
        {BusStep::open, EISDIR, -EISDIR,
         "/dev/i2c-0: cannot open the bus node: "s + std::strerror(EISDIR)},
        // The same for a node that is no adapter, on a kernel (ENOTTY) and
        // under an emulator that passes no i2c-dev request on (ENOSYS).
        {BusStep::functions, ENOTTY, -ENOTTY, "/dev/i2c-0 is no I2C adapter"},
        {BusStep::functions, ENOSYS, -ENOTTY, "/dev/i2c-0 is no I2C adapter"},
        {BusStep::functions, EIO, -EIO,
         "/dev/i2c-0: cannot ask the adapter for its functions: "s + std::strerror(EIO)},
        {BusStep::select, EBUSY, -EBUSY,
         "/dev/i2c-0: cannot select address 0x58: " + busy +
             " (a kernel driver holds the chip at that address)"},
        {BusStep::select, EINVAL, -EINVAL,
         "/dev/i2c-0: cannot select address 0x58: "s + std::strerror(EINVAL)},
        // A chip that does not answer, in each adapter's words.
        {BusStep::read, ENXIO, -ENXIO, silent("reading", ENXIO)},
        {BusStep::write, EREMOTEIO, -EREMOTEIO, silent("writing", EREMOTEIO)},
        {BusStep::read, ENODEV, -ENODEV, silent("reading", ENODEV)},
        {BusStep::write, ETIMEDOUT, -ETIMEDOUT, silent("writing", ETIMEDOUT)},
        // Any other failure of a transfer.
        {BusStep::read, EIO, -EIO,
         "/dev/i2c-0 at 0x58: transfer from register 2 failed: "s + std::strerror(EIO)},
        {BusStep::write, EAGAIN, -EAGAIN,
         "/dev/i2c-0 at 0x58: transfer to register 2 failed: "s + std::strerror(EAGAIN)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        platform::clear_failure();
        EXPECT_EQ(platform::note_bus_failure(c.step, c.err, "/dev/i2c-0", 0x58, 2), c.status);
        EXPECT_EQ(platform::describe(c.status), c.text);
    }
    EXPECT_EQ(platform::note_no_byte_data("/dev/i2c-3"), -EOPNOTSUPP);
    EXPECT_EQ(platform::describe(-EOPNOTSUPP),
              "/dev/i2c-3 does not support SMBus byte-data transfers"s);
    EXPECT_EQ(platform::note_bad_address("0x78"), -EINVAL);
    EXPECT_EQ(platform::describe(-EINVAL),
              "invalid chip address \"0x78\": LM48560_I2C_ADDR takes a 7-bit address from 0x03 "
              "to 0x77"s);
}

}  // namespace
