// SPDX-License-Identifier: MIT
// The simulated device that the store's unit tests share: one fresh temporary
// folder for the whole program, named to the store through LM48560_SIM_DIR
// before any test runs and removed after the last.
#include "store_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace store_test {

fs::path sim_dir;

namespace {

class SimulatedDevice : public testing::Environment {
public:
    void SetUp() override {
        std::string dir = (fs::temp_directory_path() / "store-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr) << std::strerror(errno);
        sim_dir = dir;
        ASSERT_EQ(setenv("LM48560_SIM_DIR", dir.c_str(), 1), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(sim_dir, ignored);
    }
};

[[maybe_unused]] const testing::Environment *const simulated_device =
    testing::AddGlobalTestEnvironment(new SimulatedDevice);

}  // namespace

}  // namespace store_test
