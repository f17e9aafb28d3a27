// SPDX-License-Identifier: MIT
// The recording fake platform that the chip layer's tests stand on: the
// behaviours those tests rely on.
#include "fake_platform.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

using fake::AlarmState;
using Log = std::vector<fake::Event>;
using Registers = std::array<std::uint8_t, fake::register_count>;

TEST(FakePlatform, MaskedWriteKeepsTheReservedBitsAndLogsOneCall) {
    fake::reset();
    fake::set_register(0, 0xA5);

    EXPECT_EQ(i2cset_lm48560_mask(0, 0x3C), 0);
    EXPECT_EQ(fake::register_value(0), 0xAD);

    fake::fail_write(0, -EIO);
    EXPECT_EQ(i2cset_lm48560_mask(0, 0x00), -EIO);
    EXPECT_EQ(fake::register_value(0), 0xAD);
    fake::fail_write(0, 0);
    fake::fail_read(0, -ENXIO);
    EXPECT_EQ(i2cset_lm48560_mask(0, 0x00), -ENXIO);
    EXPECT_EQ(i2cget_lm48560(0), -ENXIO);
    EXPECT_EQ(fake::register_value(0), 0xAD);

    EXPECT_EQ(fake::log(), (Log{fake::reg_mask(0, 0x3C), fake::reg_mask(0, 0x00),
                                fake::reg_mask(0, 0x00), fake::reg_get(0)}));
}

TEST(FakePlatform, StoreKeepsValuesAndReportsMissingKeysWithErrnoZero) {
    fake::reset();
    fake::set_key("preset", "1");

    errno = EBADF;
    EXPECT_EQ(zemoNvramConfig_get("missing"), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_STREQ(zemoNvramConfig_get("preset"), "1");
    EXPECT_EQ(zemoNvramConfig_set("k", "0x1F"), 0);
    EXPECT_EQ(fake::key_value("k"), "0x1F");
    EXPECT_EQ(zemoNvramConfig_set("a=b", "v"), -EINVAL);
    EXPECT_EQ(zemoNvramConfig_set("", "v"), -EINVAL);

    fake::fail_get("k", -EUCLEAN);
    fake::fail_set("k", -ENOSPC);
    EXPECT_EQ(zemoNvramConfig_get("k"), nullptr);
    EXPECT_EQ(errno, EUCLEAN);
    EXPECT_EQ(zemoNvramConfig_set("k", "0x20"), -ENOSPC);
    EXPECT_EQ(fake::key_value("k"), "0x1F");

    EXPECT_EQ(fake::log(),
              (Log{fake::nvram_get("missing"), fake::nvram_get("preset"),
                   fake::nvram_set("k", "0x1F"), fake::nvram_set("a=b", "v"),
                   fake::nvram_set("", "v"), fake::nvram_get("k"), fake::nvram_set("k", "0x20")}));
}

TEST(FakePlatform, ResetClearsEverything) {
    fake::set_register(3, 0x42);
    fake::fail_read(1, -EIO);
    fake::fail_write(2, -EIO);
    fake::set_key("k", "v");
    fake::fail_set("x", -ENOSPC);
    fake::set_alarm_state(AlarmState{.sw_alarm_on = 3, .sw_alarm_duration = 7});
    (void)i2cget_lm48560(0);

    fake::reset();

    EXPECT_EQ(fake::log(), Log{});
    EXPECT_EQ(fake::registers(), Registers{});
    EXPECT_EQ(fake::key_value("k"), std::nullopt);
    EXPECT_EQ(fake::alarm_state(), AlarmState{});
    EXPECT_EQ(i2cget_lm48560(1), 0);
    EXPECT_EQ(i2cset_lm48560(2, 0x01), 0);
    EXPECT_EQ(zemoNvramConfig_set("x", "y"), 0);
}

}  // namespace
