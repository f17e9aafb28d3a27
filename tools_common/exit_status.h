// SPDX-License-Identifier: MIT
// The exit statuses that the lm48560 and nvram commands share.
#ifndef LM48560_PLATFORM_EXIT_STATUS_H
#define LM48560_PLATFORM_EXIT_STATUS_H

inline constexpr int exit_done = 0;
inline constexpr int exit_failed = 1;  // refused, or the platform failed
inline constexpr int exit_usage = 2;   // not understood: usage text printed

#endif
