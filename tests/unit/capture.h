// SPDX-License-Identifier: MIT
// What a piece of a unit test prints on standard output.
#ifndef LM48560_TESTS_CAPTURE_H
#define LM48560_TESTS_CAPTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace capture {

// Runs `action` and returns what it printed on standard output (nothing
// printed before it: that is flushed first).
template <typename Action>
std::string stdout_of(Action action) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace capture

#endif
