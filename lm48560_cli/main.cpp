// SPDX-License-Identifier: MIT
// lm48560: reads and writes the siren's LM48560 registers by name, keeping
// each written value in the NVRAM store, and switches the siren.
#include "cli.h"
#include "tool_main.h"

int main(int argc, char **argv) { return tools::tool_main("lm48560", argc, argv, run_tool); }
