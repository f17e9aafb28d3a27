// SPDX-License-Identifier: MIT
// A stand-in for a vendor's platform library: platform.h's interface over four
// registers and a few store entries in memory, and no chip lock file.
#include "platform.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

int32_t sw_alarm_on;
int32_t do_pull_high;
int32_t dual_tone;
int32_t sw_alarm_freq;
int32_t sw_alarm_time;
int32_t sw_alarm_sleep_time;
int32_t sw_alarm_duration;
int32_t sw_alarm_switch_interval;
uint8_t sw_alarm_freq1;
uint8_t sw_alarm_freq2;

// What the test looks at: the registers, and the calls that reached them.
uint8_t standin_registers[LM48560_REGISTER_COUNT];
int standin_register_calls;

enum { entries = 4, text_size = 32 };
static char keys[entries][text_size];
static char values[entries][text_size];

const char *zemoNvramConfig_get(const char *key) {
    errno = 0;
    for (size_t i = 0; i < entries; i++) {
        if (strcmp(keys[i], key) == 0) {
            return values[i];
        }
    }
    return NULL;
}

int zemoNvramConfig_set(const char *key, const char *value) {
    if (strlen(key) >= text_size || strlen(value) >= text_size || key[0] == '\0') {
        return -EINVAL;
    }
    for (size_t i = 0; i < entries; i++) {
        if (keys[i][0] == '\0' || strcmp(keys[i], key) == 0) {
            strcpy(keys[i], key);
            strcpy(values[i], value);
            return 0;
        }
    }
    return -EMSGSIZE;
}

// One process, no lock: nothing to wait for, and no committed copy apart.
int zemoNvramConfig_set_nowait(const char *key, const char *value) {
    return zemoNvramConfig_set(key, value);
}

const char *zemoNvramConfig_get_committed(const char *key) { return zemoNvramConfig_get(key); }

int i2cget_lm48560(int reg) {
    if (reg < 0 || reg >= LM48560_REGISTER_COUNT) {
        return -EINVAL;
    }
    standin_register_calls++;
    return standin_registers[reg];
}

int i2cset_lm48560(int reg, uint8_t value) {
    if (reg < 0 || reg >= LM48560_REGISTER_COUNT) {
        return -EINVAL;
    }
    standin_register_calls++;
    standin_registers[reg] = value;
    return 0;
}

int i2cset_lm48560_mask(int reg, uint8_t value) {
    return lm48560_update_register(reg, value, LM48560_WRITE_MASK);
}

int lm48560_chip_lock_file(void) { return -ENOSYS; }
