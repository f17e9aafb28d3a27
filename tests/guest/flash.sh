#!/bin/sh
# SPDX-License-Identifier: MIT
# shellcheck shell=dash
# Mounts the test guest's flash disk: loads the modules of /lib/modules/disk in
# the order of its file "order" (a virtio block device, the ext4 driver for
# its ext2 file system), waits for /dev/vda and mounts it at FLASH
# (/var/lib/nvram, the store's flash folder). Exit status 1, with a message,
# when it cannot.
FLASH=${1:-/var/lib/nvram}
while read -r module; do
    insmod "/lib/modules/disk/$module.ko" || {
        echo "flash: cannot load $module"
        exit 1
    }
done </lib/modules/disk/order
n=0
while [ ! -b /dev/vda ] && [ "$n" -lt 50 ]; do
    sleep 0.1
    n=$((n + 1))
done
mkdir -p "$FLASH" && mount -t ext2 /dev/vda "$FLASH" || {
    echo "flash: cannot mount /dev/vda at $FLASH"
    exit 1
}
