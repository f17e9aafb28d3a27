// SPDX-License-Identifier: MIT
// The nvram command, which the tools' executable runs when it is started as
// nvram.
#ifndef LM48560_NVRAM_NVRAM_H
#define LM48560_NVRAM_NVRAM_H

// nvram's main(): runs one verb and returns the exit status.
int nvram_main(int argc, char **argv);

#endif
