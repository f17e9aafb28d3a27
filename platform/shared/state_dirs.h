// SPDX-License-Identifier: MIT
// Where the platform keeps the device's state.
//
// The ram folder holds what a power cycle loses (the store's working copy, and
// on the host the simulated chip's registers); the flash folder holds the
// committed copy of the store.
//
// Host build: both live in the simulated device's folder, $LM48560_SIM_DIR
// when set, else $XDG_STATE_HOME/lm48560-sim, else ~/.local/state/lm48560-sim,
// as its subfolders ram/ and flash/. Device build: the folders fixed when
// building (LM48560_NVRAM_RAM_DIR, LM48560_NVRAM_FLASH_DIR).
#ifndef LM48560_PLATFORM_STATE_DIRS_H
#define LM48560_PLATFORM_STATE_DIRS_H

#include "shared/files.h"

#include <cstdint>

namespace platform {

struct StateDirs {
    const char *ram;
    const char *flash;
};

// Finds the folders, creating them (mode 0700) where missing, and checks
// them (and the simulated device's folder): each must be a folder, not a
// symbolic link, belong to the user that runs this and be writable by no
// one else. Returns 0 or a negative errno, its context noted for describe()
// (errors.h): -ENOENT when the host build finds no folder for the simulated
// device (none of LM48560_SIM_DIR, XDG_STATE_HOME and HOME names one), -EPERM
// for a folder of another user's or one that others can write. The texts stay valid
// for the life of the process.
int state_dirs(StateDirs &dirs);

enum class Folder : std::uint8_t { ram, flash };

// The path of the file `name` in a folder of the device's state, found (and
// checked) as state_dirs() finds it. Returns 0 or a negative errno (noted).
int state_path(PathBuffer &path, Folder folder, const char *name);

// Opens the file `name` in a folder of the device's state as open_regular()
// (files.h) opens it: the folders found first, as state_dirs() finds them.
int open_state_file(Folder folder, const char *name, int flags, const char *step, const char *who);

}  // namespace platform

#endif
