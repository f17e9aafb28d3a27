// SPDX-License-Identifier: MIT
// The room that the flash folder's file system has for the store's copy files.
#ifndef LM48560_PLATFORM_STORE_ROOM_H
#define LM48560_PLATFORM_STORE_ROOM_H

#include "store/copies.h"

namespace nvram {

// A commit that makes a copy file first checks that the flash folder's file
// system has room for both copy files: 0, or -ENOSPC (noted with the bytes
// missing and what was counted) or a negative errno.
int check_room(const char *flash, const Copies &copies);

}  // namespace nvram

#endif
