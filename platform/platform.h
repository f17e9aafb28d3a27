// SPDX-License-Identifier: MIT
// The device platform: NVRAM configuration store, LM48560 register access and
// the software-alarm state. On the device these come from the vendor's
// platform libraries; this project ships its own layer with the same C
// interface, so either can be linked in.
#ifndef LM48560_PLATFORM_H
#define LM48560_PLATFORM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Alarm state ---------------------------------------------------------
// Per-process variables, 0 at process start. Only the low 8 bits of
// sw_alarm_on are meaningful: non-zero means the alarm is on.
extern int32_t sw_alarm_on;
extern int32_t do_pull_high;
extern int32_t dual_tone;
extern int32_t sw_alarm_freq;
extern int32_t sw_alarm_time;
extern int32_t sw_alarm_sleep_time;
extern int32_t sw_alarm_duration;
extern int32_t sw_alarm_switch_interval;
extern uint8_t sw_alarm_freq1;
extern uint8_t sw_alarm_freq2;

// ---- NVRAM configuration store -------------------------------------------
// Both calls act on the working copy; "nvram commit" makes it persistent.

// The status of a damaged store file (its size, checksum or entries do not
// add up): past every errno, so that no failure of the kernel (EUCLEAN
// included) reads as one, nor one as a failure of the kernel.
#define NVRAM_STORE_DAMAGED (-4097)

// Returns the value of `key`, or NULL when it has none or the store cannot be
// read. The text is the calling thread's copy and stays valid until that
// thread's next get (a thread other than the main one has its copy allocated
// at its first get, freed when it ends). Every store call may be made from
// any thread. On NULL, errno is 0 when the key simply has no value, and
// otherwise gives the cause (-NVRAM_STORE_DAMAGED: a store file is damaged;
// ENOMEM: no room for the thread's copy).
const char *zemoNvramConfig_get(const char *key);

// Sets `key` to `value`. Returns 0, or a negative errno: -EINVAL for a key
// that is empty or holds '=' or a newline, -EMSGSIZE when the store would pass
// its size limit, NVRAM_STORE_DAMAGED for a damaged store, else the failed
// system call's.
int zemoNvramConfig_set(const char *key, const char *value);

// Two additions of this platform layer to the device libraries' interface,
// for steps that must not wait for the store:
//
// As zemoNvramConfig_set, but when another process holds the store's lock it
// returns -EWOULDBLOCK at once and changes nothing.
int zemoNvramConfig_set_nowait(const char *key, const char *value);
//
// As zemoNvramConfig_get, from the committed copy (flash) rather than the
// working copy: for a reader that cannot read the working copy.
const char *zemoNvramConfig_get_committed(const char *key);

// The store's warnings, an addition of this platform layer to the device
// libraries' interface. A read that finds a committed copy damaged and uses
// the other one succeeds, but the program should tell its user. The store
// prints nothing itself: it hands each such warning to the function set
// here, once a process, when it arises, as a text without the program's name
// or a line end, for example "the NVRAM store's committed copy
// /var/lib/nvram/nvram.1 is damaged: read /var/lib/nvram/nvram.0 instead (the
// last commit may be lost; the next commit rewrites the damaged copy)". The
// device's tools print it on standard error as "PROGRAM: warning: TEXT". The
// text is valid during the call only; the handler must not call into the
// store. NULL (the start) drops the warnings.
typedef void (*zemoNvramConfig_warning_handler)(const char *text);
void zemoNvramConfig_on_warning(zemoNvramConfig_warning_handler handler);

// ---- LM48560 register access ---------------------------------------------
// The chip's control registers: shutdown, no_clip, gain and test_mode, at the
// indexes 0 to 3. `reg` is such an index.
#define LM48560_REGISTER_COUNT 4

// Returns the register's byte (0 to 255), or a negative errno.
int i2cget_lm48560(int reg);

// Writes `value` to the register. Returns 0 or a negative errno.
int i2cset_lm48560(int reg, uint8_t value);

// Bits of the shutdown register (index 0) that a masked write may change:
// the control bits 1 to 3. Bit 0, the amplifier enable that sounds the
// siren, belongs to the siren's own operations (switch-on, switch-off, the
// timed end, the start-up restore), which keep it and their record of it in
// step; a value written to the register by name leaves it as the chip holds
// it. Bits 4 to 7 are kept as the chip holds them too: a value written by
// name is meant for the control bits, and must not disturb the rest.
// (Switching the siren off clears the whole register, back to the chip's
// power-up state, with a plain write.)
#define LM48560_WRITE_MASK 0x0EU

// Read-modify-write: new = (value & LM48560_WRITE_MASK) | (old & ~mask).
// Returns 0 or a negative errno (of the read or of the write).
int i2cset_lm48560_mask(int reg, uint8_t value);

// The read-modify-write that the masked write and the siren's switch-on share:
// the bits of `mask` take those of `value`, the others keep what the register
// holds. One read and one plain write. Returns 0 or a negative errno (of the
// read or of the write); a failed read writes nothing.
static inline int lm48560_update_register(int reg, uint8_t value, uint8_t mask) {
    const int old = i2cget_lm48560(reg);
    if (old < 0) {
        return old;
    }
    return i2cset_lm48560(reg, (uint8_t)((value & mask) | ((unsigned)old & ~(unsigned)mask)));
}

// ---- The chip's lock file -------------------------------------------------
// An addition of this platform layer to the device libraries' interface: a
// regular file, device-wide and lost at restart, that the chip command layer
// locks (POSIX record locks) and keeps its record of the siren in. Returns its
// descriptor, opened once per process and kept open, or a negative errno.
int lm48560_chip_lock_file(void);

#ifdef __cplusplus
}
#endif

#endif
