// SPDX-License-Identifier: MIT
// The chip layer on the stand-in platform: its register commands reach the
// stand-in's registers, its parameter setters the stand-in's alarm state,
// and the siren's switch-on sounds the siren through it even though the
// stand-in has no chip lock file, and reports that.
#include "lm48560_api.h"
#include "platform.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

extern uint8_t standin_registers[LM48560_REGISTER_COUNT];
extern int standin_register_calls;

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        printf("FAIL: %s\n", what);
        failures++;
    }
}

int main(void) {
    check(lm48560_set_cmd(0, LM48560_CMD_SET_GAIN, 0x1F) == 0, "set gain returns 0");
    check(standin_registers[LM48560_REG_GAIN] == 0x1F, "gain written to the stand-in");
    standin_registers[LM48560_REG_NO_CLIP] = 0xA5;
    check(lm48560_get_cmd(0, LM48560_CMD_GET_NO_CLIP) == 0xA5, "no_clip read from the stand-in");

    // The masked write keeps the upper bits of shutdown, and bit 0, the
    // siren's.
    standin_registers[LM48560_REG_SHUTDOWN] = 0xF0;
    check(lm48560_set_cmd(0, LM48560_CMD_SET_SHUTDOWN, 0xFF) == 0, "masked write returns 0");
    check(standin_registers[LM48560_REG_SHUTDOWN] == 0xFE, "masked write through the stand-in");
    check(standin_register_calls == 4, "one call per read and write, two for the masked write");

    check(lm48560_set_signal_pattern(440) == 0 && sw_alarm_freq == 440,
          "pattern in the stand-in's alarm state");
    check(lm48560_set_signal_on_dual_tone(250, 3, 7) == 0 && dual_tone == 1 &&
              sw_alarm_switch_interval == 250 && sw_alarm_freq1 == 3 && sw_alarm_freq2 == 7,
          "dual tone in the stand-in's alarm state");

    sw_alarm_on = 0;
    standin_registers[LM48560_REG_SHUTDOWN] = 0x00;
    check(lm48560_set_signal_on(0) == -ENOSYS, "switch-on reports the missing lock file");
    check(standin_registers[LM48560_REG_SHUTDOWN] == LM48560_SHUTDOWN_SIREN_BIT,
          "the siren sounds all the same");
    const char *signal = zemoNvramConfig_get(LM48560_SIGNAL_KEY);
    check(signal != NULL && strcmp(signal, "on") == 0, "siren_signal recorded as on");

    printf("%s\n", failures == 0 ? "stand-in platform: passed" : "stand-in platform: failed");
    return failures == 0 ? 0 : 1;
}
