// SPDX-License-Identifier: MIT
// A program of the device's in C, built out of the tree against the installed
// library with pkg-config (see .ci/run): it starts the dual-tone alarm, sets
// the alarm frequency (which prints its line), reads the gain register through
// lm48560_get_cmd and writes no_clip.
#include <lm48560_api.h>
#include <platform.h>

#include <stdio.h>

int main(void) {
    if (lm48560_set_signal_on_dual_tone(250, 3, 7) != 0) {
        return 1;
    }
    printf("dual tone: status %d, interval %d, tones %d and %d\n", lm48560_read_signal_status(),
           (int)sw_alarm_switch_interval, sw_alarm_freq1, sw_alarm_freq2);
    if (lm48560_set_signal_pattern(440) != 0) {
        return 1;
    }
    const int gain = lm48560_get_cmd(0, LM48560_CMD_GET_GAIN);
    if (gain < 0) {
        fprintf(stderr, "cannot read gain: %d\n", gain);
        return 1;
    }
    printf("gain\t=0x%X\n", (unsigned)gain);
    const int rc = lm48560_set_cmd(0, LM48560_CMD_SET_NO_CLIP, 0x2A);
    if (rc < 0) {
        fprintf(stderr, "cannot write no_clip: %d\n", rc);
        return 1;
    }
    return 0;
}
