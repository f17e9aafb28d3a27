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

namespace platform {

struct StateDirs {
    const char *ram;
    const char *flash;
};

// Finds the folders, creating them (mode 0700) where missing. Returns 0 or a
// negative errno. The texts stay valid for the life of the process.
int state_dirs(StateDirs &dirs);

}  // namespace platform

#endif
