// SPDX-License-Identifier: MIT
// The LM48560 chip command layer: numbered commands run by one dispatcher,
// and the siren operations built on them. C and C++ include it alike: the
// functions have C linkage, the constants are enumerators or macros, and the
// C++ spellings further down are aliases that change nothing in the ABI.
// Link with -llm48560 (pkg-config lm48560, or CMake's lm48560::lm48560).
#ifndef LM48560_API_H
#define LM48560_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Register indices, as the platform's register functions take them.
enum {
    LM48560_REG_SHUTDOWN = 0,
    LM48560_REG_NO_CLIP = 1,
    LM48560_REG_GAIN = 2,
    LM48560_REG_TEST_MODE = 3
};

// Bit 0 of the shutdown register: the amplifier enable that sounds the siren.
enum { LM48560_SHUTDOWN_SIREN_BIT = 0x01 };

// Command codes. Register r is read by code 2r+1 and written by code 2r+2.
// Codes 0, 15, 16 and every code outside 1 to 19 do nothing.
enum {
    LM48560_CMD_GET_SHUTDOWN = 1,
    LM48560_CMD_SET_SHUTDOWN = 2,  // masked write: bits 1 to 3; bit 0 is the siren's
    LM48560_CMD_GET_NO_CLIP = 3,
    LM48560_CMD_SET_NO_CLIP = 4,
    LM48560_CMD_GET_GAIN = 5,
    LM48560_CMD_SET_GAIN = 6,
    LM48560_CMD_GET_TEST_MODE = 7,
    LM48560_CMD_SET_TEST_MODE = 8,
    LM48560_CMD_ALARM_ON = 9,
    LM48560_CMD_ALARM_OFF = 10,
    LM48560_CMD_GET_ALARM_STATUS = 11,
    LM48560_CMD_SET_ALARM_FREQ = 12,
    LM48560_CMD_SET_ALARM_TIME = 13,
    LM48560_CMD_SET_ALARM_SLEEP_TIME = 14,
    LM48560_CMD_ALARM_ON_DUAL_TONE = 17,
    LM48560_CMD_SET_ALARM_DURATION = 18,
    LM48560_CMD_GET_ALARM_DURATION = 19
};

// The argument block of every command; a command touches only its fields.
struct lm48560_cmd_arg {
    uint8_t get_val;                // out: register byte (1, 3, 5, 7), alarm flag (11)
    uint8_t set_val;                // in: register byte (2, 4, 6, 8)
    int32_t alarm_freq;             // in (12)
    int32_t alarm_duration;         // in (18), out (19)
    int32_t alarm_time;             // in (13)
    int32_t alarm_sleep_time;       // in (14)
    int32_t alarm_switch_interval;  // in (17)
    uint8_t alarm_freq1;            // in (17)
    uint8_t alarm_freq2;            // in (17)
};
typedef struct lm48560_cmd_arg lm48560_cmd_arg;

// Runs command `cmd` on `arg`; `reserved` is not examined (callers pass 0).
// Returns 0, or the negative errno of the first platform call that failed.
// A failed register read leaves get_val as it was, and the alarm-on command
// then writes nothing to the chip: there is no byte to build the write from.
int send_lm48560_cmd(uint8_t reserved, int cmd, lm48560_cmd_arg *arg);

// Runs a read command (1, 3, 5, 7, or 11) and returns its byte, 0 to 255, or
// a negative errno when the read failed.
int lm48560_get_cmd(int reserved, int cmd);

// Runs a write command (2, 4, 6, 8) with the byte `value`. Returns 0 or a
// negative errno.
int lm48560_set_cmd(int reserved, int cmd, uint8_t value);

// The register (0 to 3) that a read or write command (1 to 8) reaches, or -1.
int lm48560_cmd_register(int cmd);

// ---- Device-wide register locks -------------------------------------------
// One lock per register, across the device's processes. A change of a
// register is made under its lock together with its record in the store
// ("lm48560_%s" for a written value), so that processes changing one register
// at once end with the chip and the store agreeing. Register 0's lock is the
// siren's: held for its chip steps and its device-wide record only, never for
// a wait or a commit, nor for a store step but the one of
// lm48560_set_signal_restarted, whose caller holds it (see there). Every step
// on register 0 reads bit 0 back after it and sets it as the siren's latest
// record says; so a holder that was stopped past the limit and resumes cannot
// leave the chip and the record disagreeing. The locks exclude the threads of
// one program as they exclude processes. A process that ends drops its
// locks, however it ends.

// The longest wait for a register's lock, in milliseconds.
#define LM48560_LOCK_WAIT_MS 2000

// Takes register `reg`'s lock, waiting for it while another process holds
// it, but no longer than LM48560_LOCK_WAIT_MS: a holder that keeps it longer
// is stopped or stuck, and the siren does not wait for it. Returns 0, -EAGAIN
// when the wait was over, or another negative errno.
int lm48560_lock_register(int reg);
void lm48560_unlock_register(int reg);

// ---- The siren ------------------------------------------------------------
// Two records say whether the siren is on: the alarm-on flag (low 8 bits of
// sw_alarm_on, per process) and the NVRAM key "siren_signal" ("on" or "off",
// device-wide, never committed here). The NVRAM key "siren_duration" holds
// the seconds after which a switch-on ends by itself; no value or "0" means
// never. It is the device-wide setting of the timed switch-off, and has
// nothing to do with the per-process software-alarm parameter
// sw_alarm_duration (commands 18 and 19) further down.
// Operations return 0, or a negative errno when a platform call failed.

// The store keys of the siren.
#define LM48560_SIGNAL_KEY "siren_signal"
#define LM48560_DURATION_KEY "siren_duration"

// The longest timed switch-off, in seconds.
#define LM48560_MAX_WAIT 4294967295U

// The switch-off of a switch-on that can read "siren_duration" from neither
// the working nor the committed copy, in seconds (set when building). It
// sounds all the same, and never for good.
#ifndef LM48560_FALLBACK_WAIT
#define LM48560_FALLBACK_WAIT 900
#endif

// lm48560_set_signal_on's result when a later switch ended its timed wait.
#define LM48560_SIGNAL_ENDED_EARLY 1

// Switches the siren on. It takes its ticket (its place in the order of the
// siren's operations) when called, reads "siren_duration", then sounds
// first: the alarm-on command (flag, bit 0 of register 0), when another
// holds register 0's lock before the wait for it and again under it; then
// the device-wide record of the switch, then "siren_signal", without waiting
// for the store. When the chip step fails, the flag goes back to 0 and
// nothing is recorded: neither record says "on" for a chip that was not
// switched on. When a later step fails, the siren still sounds (and still
// ends as timed) and the failure is returned. When a later operation (one
// that took its ticket after this one's) stands, it leaves the siren to it.
//
// With a stored duration it starts the switch-on's guardian before it
// sounds, then waits that many seconds, without a lock, and switches off as
// lm48560_set_signal_off does. A later switch-on or switch-off of the siren
// (from any thread or process) ends the wait within 0.1 s: the call returns
// LM48560_SIGNAL_ENDED_EARLY, the siren as that switch left it; the latest
// command wins, so an earlier timed switch-on never silences a later one. A
// record that cannot be read counts as its own: the timed end then switches
// off. A stored duration is read in atoi's grammar (leading white space,
// optional sign, digits; no digits give 0): a negative one switches off at
// once, one past LM48560_MAX_WAIT is clamped to it. One that can be read
// from neither the working nor the committed copy gives
// LM48560_FALLBACK_WAIT.
//
// The guardian (lm48560-guard, a process of its own session started with
// posix_spawn) owns the timed end too, unless a later switch stands: should
// the calling process die first (killed, or ended by a thread's return from
// main), it switches off at once; should the caller be stopped, 0.2 s past
// the deadline. The call ends it after its own timed end. When it cannot be
// started, the caller's own timed end stands alone (the lm48560 tool says
// so; this call does not fail for it).
//
// It blocks the calling thread for the stored duration, and is not a
// cancellation point. It touches no signal: the program's handlers run, and
// a signal that ends the process ends it (the guardian then silences the
// siren). Returns 0 (switched, or refused), LM48560_SIGNAL_ENDED_EARLY, or a
// negative errno.
//
// It prints "signal was alarmed!!" and changes nothing only while this
// process's own switch-on still sounds (flag set, the record still that
// switch's and on, bit 0 set); a flag that another process's switch made
// stale does not refuse. The argument is not examined.
int lm48560_set_signal_on(int unused);

// Switches off, with a ticket taken when called. Silence first: when another
// holds register 0's lock, the chip (flag 0, register 0 = 0x00) is silenced
// before the wait for it, and again under it; then the record, and
// "siren_signal" without waiting for the store. When the chip step fails,
// nothing records "off". No store step or flush stands before a silent chip.
// Returns 0 or the first failure (chip, record, store, lock). It is not a
// cancellation point, and touches no signal.
int lm48560_set_signal_off(int unused);

// After a restart, with register 0's lock held by the caller: when no switch
// came since the restart, bit 0 of register 0 is cleared (read, and written
// when set) and the siren recorded as off, so that no switch-on from before
// (a timed one still waiting, above all) takes the siren for its own; when a
// switch came since, the siren and its record stay as that switch left them.
// A record that cannot be read may hide a switch: the siren is left alone.
// Then "siren_signal" is brought up to the record, without waiting for the
// store, and the flag goes to 0. Returns 0 or the first failure (chip,
// record, store).
int lm48560_set_signal_restarted(void);

// ---- For the device's other programs ---------------------------------------
// The lm48560 tool does not use what follows: the dual-tone start, the
// software-alarm parameters and the alarm-on flag's reader exist for the
// device's alarm programs, which read the alarm-state variables of
// platform.h in their own process.

// The alarm-on flag, 0 to 255, as this process last set it; non-zero means
// on. Other processes' switches do not show here (lm48560(3)).
int lm48560_read_signal_status(void);

// Starts the dual-tone alarm (flag only: no register, no stored state), or
// prints "signal was alarmed!!" when the flag is already set.
int lm48560_set_signal_on_dual_tone(int32_t interval, uint8_t freq1, uint8_t freq2);

// Software-alarm parameters, as commands 12, 13, 14, 18 and 19; the setters
// of 12, 13 and 14 print the new value ("sw_alarm_freq : 440"). The
// "duration" here is sw_alarm_duration, not the stored "siren_duration".
int lm48560_set_signal_pattern(int freq);
int lm48560_set_signal_alarm_time(int time);
int lm48560_set_signal_sleep_time(int time);
int lm48560_set_duration(int duration);
int lm48560_read_duration(void);

#ifdef __cplusplus
}

// C++ spellings of the macros above: one object for the program from C++17,
// one per translation unit before.
#if __cplusplus >= 201703L
#define LM48560_CONSTANT inline constexpr
#else
#define LM48560_CONSTANT static constexpr
#endif
LM48560_CONSTANT int lm48560_lock_wait_ms = LM48560_LOCK_WAIT_MS;
LM48560_CONSTANT const char *lm48560_signal_key = LM48560_SIGNAL_KEY;
LM48560_CONSTANT const char *lm48560_duration_key = LM48560_DURATION_KEY;
LM48560_CONSTANT uint32_t lm48560_max_wait = LM48560_MAX_WAIT;
#undef LM48560_CONSTANT
#endif

#endif
