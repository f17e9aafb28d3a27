// SPDX-License-Identifier: MIT
// The device's tools in one executable, which runs the command it is started
// as (the last part of argv[0]), as BusyBox does:
//
//   lm48560        reads and writes the siren's LM48560 registers by name,
//                  keeping each written value in the NVRAM store, and
//                  switches the siren (any other name runs it too)
//   nvram          the NVRAM store from the shell (a link to this file)
//   lm48560-guard  the guardian of the tool's timed switch-ons, which the
//                  tool starts from this file under that name (and tells so
//                  in the environment too, which a wrapper such as valgrind
//                  keeps where it renames argv[0])
#include "cli.h"
#include "guard.h"
#include "nvram.h"
#include "siren_steps.h"
#include "tool_main.h"

#include <string_view>

int main(int argc, char **argv) {
    std::string_view name = argc > 0 ? argv[0] : "";
    const std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    if (name == "nvram") {
        return nvram_main(argc, argv);
    }
    if (name == siren::steps::guard_name || siren::steps::started_as_guard(argc, argv)) {
        return guard_main(argc, argv);
    }
    siren::steps::guard_with_own_program();
    return tools::tool_main("lm48560", argc, argv, run_tool);
}
