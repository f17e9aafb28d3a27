// SPDX-License-Identifier: MIT
#include "platform.h"

// Defines plain global variables with external linkage, all zero at start-up, for other source
// files to share.
int32_t sw_alarm_on = 0;
int32_t do_pull_high = 0;
int32_t dual_tone = 0;
int32_t sw_alarm_freq = 0;
int32_t sw_alarm_time = 0;
int32_t sw_alarm_sleep_time = 0;
int32_t sw_alarm_duration = 0;
int32_t sw_alarm_switch_interval = 0;
uint8_t sw_alarm_freq1 = 0;
uint8_t sw_alarm_freq2 = 0;
