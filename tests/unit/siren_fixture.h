// SPDX-License-Identifier: MIT
// What the siren's unit tests share: the fixture over the recording fake
// platform, and a switch as another process (or thread) would make it.
#ifndef LM48560_TESTS_SIREN_FIXTURE_H
#define LM48560_TESTS_SIREN_FIXTURE_H

#include "capture.h"
#include "fake_platform.h"
#include "siren.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace siren_test {

class Siren : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

// Records a switch to `on` as another switch would, with a ticket `ahead`
// nanoseconds after now (a command that started later), and puts bit 0 as it
// says. Returns its place.
inline siren::Place record_switch(bool on, std::uint64_t ahead = 0) {
    const std::uint64_t ticket = siren::take_ticket() + ahead;
    const siren::Place place{ticket, siren::claim_slot(ticket)};
    EXPECT_GE(place.slot, 0);
    EXPECT_EQ(siren::write_slot(place, on, false, 0), 0);
    EXPECT_EQ(siren::write_mark(), 0);
    siren::release_slot(place.slot);
    fake::set_register(0, on ? 0x01 : 0x00);
    return place;
}

// Where `event` first comes in the log, or the log's size when it does not.
inline std::size_t first(const fake::Event &event) {
    const std::vector<fake::Event> &log = fake::log();
    return static_cast<std::size_t>(std::find(log.begin(), log.end(), event) - log.begin());
}

}  // namespace siren_test

#endif
