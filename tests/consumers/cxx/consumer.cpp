// SPDX-License-Identifier: MIT
// A program of the device's in C++, built out of the tree against the
// installed library with find_package(lm48560) (see .ci/run): the same steps
// and output as the C consumer, through the argument block and the C++
// spellings of the header.
#include <lm48560_api.h>
#include <platform.h>

#include <cstdint>
#include <cstdio>

int main() {
    lm48560_cmd_arg arg{};
    arg.alarm_switch_interval = 250;
    arg.alarm_freq1 = 3;
    arg.alarm_freq2 = 7;
    if (send_lm48560_cmd(0, LM48560_CMD_ALARM_ON_DUAL_TONE, &arg) != 0) {
        return 1;
    }
    std::printf("dual tone: status %d, interval %d, tones %d and %d\n",
                lm48560_read_signal_status(), static_cast<int>(sw_alarm_switch_interval),
                sw_alarm_freq1, sw_alarm_freq2);
    if (lm48560_set_signal_pattern(440) != 0) {
        return 1;
    }
    const int gain = lm48560_get_cmd(0, LM48560_CMD_GET_GAIN);
    if (gain < 0) {
        std::fprintf(stderr, "cannot read gain: %d\n", gain);
        return 1;
    }
    std::printf("gain\t=0x%X\n", static_cast<unsigned>(gain));
    constexpr std::uint8_t no_clip = 0x2A;
    const int rc = lm48560_set_cmd(0, LM48560_CMD_SET_NO_CLIP, no_clip);
    if (rc < 0) {
        std::fprintf(stderr, "cannot write no_clip: %d\n", rc);
        return 1;
    }
    return 0;
}
