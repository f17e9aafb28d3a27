// SPDX-License-Identifier: MIT
// The exit statuses of the device's tools, lm48560 and nvram.
//
// The three below are both tools'. Each tool keeps its others beside its
// code, where nothing else can take them:
// - nvram: 3, a damaged store file (exit_damaged, nvram/nvram.cpp);
// - lm48560: 128 plus a signal's number, when that signal ended the siren's
//   timed wait (cli.h).
//
// Why a damaged store is 3 in nvram but 1 in lm48560. nvram is the store's
// own tool, and the one that repairs it: "nvram revert" starts again from the
// committed copy, or sets damaged committed copies aside, and the next
// "nvram commit" rewrites a damaged copy. A start-up or maintenance script
// that runs nvram can so tell damage, which those repair, from a failure of
// the system (a full or failing flash: 1), for which a revert would only
// throw the working copy away. lm48560 repairs nothing in the store, and
// still switches the siren without it: for lm48560 a damaged store is one
// more way for the store to fail, as a full one is, and its report names the
// damaged file and the nvram command that repairs it. Its statuses are also
// passed on as they are: "lm48560 restore" is the start action of the init
// script (startup/lm48560-restore.init.in), where LSB reads 3 as
// "unimplemented feature".
#ifndef LM48560_TOOLS_EXIT_STATUS_H
#define LM48560_TOOLS_EXIT_STATUS_H

inline constexpr int exit_done = 0;
inline constexpr int exit_failed = 1;  // refused, or the platform failed
inline constexpr int exit_usage = 2;   // not understood: usage text printed

#endif
