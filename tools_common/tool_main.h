// SPDX-License-Identifier: MIT
// The frame of the device's tools' main().
#ifndef LM48560_TOOLS_TOOL_MAIN_H
#define LM48560_TOOLS_TOOL_MAIN_H

namespace tools {

// What each tool's main() does around `run`, which does the work and returns
// the exit status. First the closed standard descriptors are opened on
// /dev/null (when that fails the tool ends at once: exit_failed, no output);
// then `name` names the program for its reports, standard output gets a
// buffer that is not on the heap, and the store's warnings are printed as they
// arise (print_warning, report.h). Standard output is written out after `run`,
// so that neither a full disk nor a closed pipe (SIGPIPE) can stop a command
// half way; a write to it that failed, then or earlier, is reported and turns
// exit_done into exit_failed. Returns the exit status.
int tool_main(const char *name, int argc, char **argv, int (*run)(int argc, char **argv));

}  // namespace tools

#endif
