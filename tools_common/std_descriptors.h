// SPDX-License-Identifier: MIT
// Standard descriptors for the device's tools.
#ifndef LM48560_TOOLS_STD_DESCRIPTORS_H
#define LM48560_TOOLS_STD_DESCRIPTORS_H

namespace tools {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing opened later (a bus node, a store file) takes its number and gets
// the tool's output or errors written into it; as a daemon or a cron job may
// start a tool. Call it before anything else opens a file. Returns false when
// it cannot: the tool must then end at once, without output.
bool open_std_descriptors();

// Writes out what is left in standard output's buffer, at the tool's end.
// Returns 0, or when a write to standard output failed, now or at any time
// before, a negative errno (-EIO when the cause is no longer known).
int flush_stdout();

}  // namespace tools

#endif
