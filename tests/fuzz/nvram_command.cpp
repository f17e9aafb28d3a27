// SPDX-License-Identifier: MIT
// The nvram command, built into the fuzz target with its main renamed
// nvram_main, so that each input can run it in the fuzzer's process.

// The headers it includes, first, so that the rename below reaches none of them.
#include "exit_status.h"
#include "find_named.h"
#include "report.h"
#include "store/store.h"
#include "tool_main.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#define main nvram_main
#include "nvram/main.cpp"
