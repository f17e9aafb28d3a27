#!/bin/sh
# SPDX-License-Identifier: MIT
# The store on a small flash partition: a tmpfs of a given size mounted on
# the flash folder, as root, in a private mount namespace where the system
# gives one (unshare -m).
#   - Too small for two copy files: the first commit refuses before it
#     writes anything, and says how many bytes are missing; nothing is left
#     in the folder.
#   - Just room for two copy files: commits go on, and a damaged copy is
#     written whole in place, with no third file that would not fit.
#   - Room for the single-file layout's copy and one copy file, and for two
#     once that copy is gone: the first commit moves it, the second makes the
#     other copy.
#   - ext4 (a loop device, where the system gives one), whose free blocks
#     hold clusters it keeps back for itself, even made with -m 0: room for
#     two copy files among the free blocks but not among those available to
#     a writer. The first commit refuses, root's too, and says what it
#     counted.
#
#   sh room_test.sh BINDIR
#
# BINDIR holds lm48560 and nvram. Prints "N passed, N failed".

if [ $# -ne 1 ] || [ ! -x "$1/nvram" ]; then
    echo "usage: sh room_test.sh BINDIR" >&2
    exit 2
fi
NV=$1/nvram
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"

[ "$(id -u)" -eq 0 ] || skip_suite "needs root to mount small partitions"
# The whole suite in a mount namespace of its own, where the system gives one
# (a chroot whose root is no mount point does not): its mounts go with it.
# Without one the mounts are made here, and the trap below takes them away.
if [ -z "${LM48560_ROOM_NAMESPACE:-}" ] && unshare -m true 2>/dev/null; then
    rm -rf "$TOP"
    LM48560_ROOM_NAMESPACE=yes exec unshare -m sh "$0" "$@"
fi

# The partitions go before the scratch folder does.
trap 'grep -o " $TOP/[^ ]*" /proc/self/mounts | xargs -r umount; rm -rf "$TOP"' EXIT

# partition KIB: a new simulated device whose flash folder is a tmpfs of KIB
# KiB (4 KiB blocks, as a small ext4 has).
partition() {
    fresh_device
    mkdir -m 0700 "$LM48560_SIM_DIR/flash"
    mount -t tmpfs -o "size=${1}k,mode=0700" tmpfs "$LM48560_SIM_DIR/flash" ||
        setup_error "cannot mount a tmpfs"
}

# Each copy file takes 65540 bytes: 17 blocks, and one more counted for a file
# system that maps blocks indirectly.
PER_COPY=73728

for kib in 64 100 140; do
    partition "$kib"
    "$NV" set a=1
    check "$kib KiB: the first commit refuses" 1 \
        "nvram: cannot commit: $FLASH: no room for the store's two copy files: * bytes more are needed (each takes $PER_COPY bytes here; counted: the * bytes available to unprivileged writers, without the blocks the file system reserves)" \
        '' "$NV" commit
    assert "$kib KiB: nothing is written" [ -z "$(ls -A "$FLASH")" ]
done
short=$(sed -n 's/.*files: \([0-9]*\) bytes more.*/\1/p' "$TOP/check.err")
expect "140 KiB: the bytes missing" $((2 * PER_COPY - 140 * 1024)) "$short"

partition 144
check "144 KiB: two commits" 0 '' '' \
    sh -c '"$1" set a=1 && "$1" commit && "$1" set a=2 && "$1" commit' sh "$NV"
printf 'XXXX' | dd of="$FLASH/nvram.0" bs=1 seek=8 conv=notrunc 2>/dev/null
"$NV" set b=2
check "144 KiB: a commit over the damaged copy" 0 '' '' "$NV" commit
check "144 KiB: and the next" 0 '' '' sh -c '"$1" set c=3 && "$1" commit' sh "$NV"
restart
check "144 KiB: after a restart" 0 '' 'a=2\nb=2\nc=3\n' "$NV" show
expect "144 KiB: two copy files" 'nvram.0 nvram.1' "$(ls "$FLASH" | tr '\n' ' ' | sed 's/ $//')"

# The single-file layout's copy of 32 KiB, 8 blocks, on 152 KiB: the first
# copy file beside it, then the second once it is gone.
partition 152
"$NV" set k="$(pad 32000)"
cp "$RAM/nvram" "$FLASH/nvram"
restart
check "152 KiB with the single-file layout: the first commit" 0 '' '' "$NV" commit
check "152 KiB with the single-file layout: the second" 0 '' '' \
    sh -c '"$1" set j=1 && "$1" commit' sh "$NV"
expect "152 KiB with the single-file layout: two copy files" 'nvram.0 nvram.1' \
    "$(ls "$FLASH" | tr '\n' ' ' | sed 's/ $//')"

# An 8 MiB ext4 keeps 40 clusters (160 KiB) back; filled to 25 blocks
# (100 KiB) available, it has 260 KiB free.
fresh_device
mkdir -m 0700 "$FLASH"
if ! command -v mke2fs >/dev/null 2>&1; then
    skip_missing "ext4 with reserved clusters: mke2fs"
elif mke2fs -q -t ext4 -m 0 -b 4096 -F "$TOP/ext4.img" 8M >/dev/null 2>&1 &&
    mount -o loop "$TOP/ext4.img" "$FLASH" 2>/dev/null; then
    chmod 0700 "$FLASH"
    head -c $((($(stat -f -c %a "$FLASH") - 25) * 4096)) /dev/zero >"$FLASH/filler"
    sync
    expect "ext4: available blocks" 25 "$(stat -f -c %a "$FLASH")"
    assert "ext4: room for two among the free blocks" \
        [ "$(stat -f -c %f "$FLASH")" -ge $((2 * PER_COPY / 4096)) ]
    "$NV" set a=1
    check "ext4 with reserved clusters: the first commit refuses" 1 \
        "nvram: cannot commit: $FLASH: no room for the store's two copy files: $((2 * PER_COPY - 25 * 4096)) bytes more are needed (each takes $PER_COPY bytes here; counted: the $((25 * 4096)) bytes available to unprivileged writers, without the blocks the file system reserves)" \
        '' "$NV" commit
    expect "ext4 with reserved clusters: nothing is written" 'filler lost+found' \
        "$(ls "$FLASH" | tr '\n' ' ' | sed 's/ $//')"
else
    skip "ext4 with reserved clusters: no loop device here"
fi

finish
