#!/bin/sh
# SPDX-License-Identifier: MIT
# A real restart of the test guest, in two halves, one on each side of a power
# cycle: the registers come back as they were written and the siren is
# recorded as off, by the installed init script run at start-up.
#
#   sh restart_test.sh before|after BINDIR
#
# before: on the first boot, with the store's flash folder on the guest's disk
#   (mounted at FLASH): the registers are written with BINDIR's tools, the
#   siren switched on and a register written again, which commits "on". The
#   guest is then powered off without a sync: what the commits flushed is all
#   the disk keeps.
# after: on the second boot, after BusyBox init's rcS ran the installed
#   /etc/init.d/lm48560-restore with "start" and kept its output and exit
#   status in /run/rcS/lm48560-restore.out and .status: the registers as
#   i2cget reads them, the stored state, the bus transfers of restore, the
#   kernel command-line switches that skip it (a file bound over /proc/cmdline
#   stands for the kernel's), and the script's other actions.
#
# Run as root on the chip (see use_chip in the harness, ../harness.sh, for the
# settings), with the bus and address the tools are built with (/dev/i2c-0 and
# 0x58): the init script gives none. Prints a line for each failed check, then
# "N passed, N failed".

if [ $# -ne 2 ] || [ ! -x "$2/lm48560" ] || [ ! -x "$2/nvram" ]; then
    echo "usage: sh restart_test.sh before|after BINDIR (the folder holding lm48560 and nvram)" >&2
    exit 2
fi
PHASE=$1
LM=$2/lm48560
NV=$2/nvram
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
use_chip
SCRIPT=/etc/init.d/lm48560-restore
# What the init script prints for the values written before the restart.
RESTORED='shutdown\t=0x4\nno_clip\t=0x3\ngain\t=0x1F\ntest_mode\t=0xC0\n'

if [ "$PHASE" = before ]; then
    # Nothing of the earlier suites: the RAM folder is gone, the chip at its
    # power-up state, and the flash folder is the disk's new file system.
    restart
    [ ! -e "$FLASH/nvram" ] || setup_error "$FLASH/nvram exists: the flash disk is not new"
    # Stored as 0x5; bit 0 is the siren's, so the chip takes 0x4 (and the tool
    # says so), until signal on sets it.
    check "write shutdown 5" 0 \
        "lm48560: shutdown: bit 0 (the siren) stays as the chip holds it: switch the siren with 'lm48560 signal on' or 'lm48560 signal off'" \
        'shutdown\t=0x5\n' "$LM" write shutdown 5
    expect_regs "write shutdown 5: registers" '04 00 00 00'
    check "write no_clip 3" 0 '' 'no_clip\t=0x3\n' "$LM" write no_clip 3
    check "write test_mode c0" 0 '' 'test_mode\t=0xC0\n' "$LM" write test_mode c0
    check "signal on" 0 '' '' "$LM" signal on
    check "write gain 1f, siren on" 0 '' 'gain\t=0x1F\n' "$LM" write gain 1f
    expect_regs "before the restart: registers" '05 03 1f c0'
    finish
    exit
fi
[ "$PHASE" = after ] || setup_error "the phase is before or after, not '$PHASE'"

# ---- What the start-up did ---------------------------------------------------------

expect "start-up: the init script's exit status" 0 "$(cat /run/rcS/lm48560-restore.status)"
check "start-up: the init script's output" 0 '' "$RESTORED" cat /run/rcS/lm48560-restore.out
expect_regs "after the restart: registers" '04 03 1f c0'
check "after the restart: signal read" 0 '' 'signal status : off\n' "$LM" signal read
# The committed copy kept what it had: restore commits nothing.
check "after the restart: committed values" 0 '' '0x1F\n' "$NV" get lm48560_gain

# restore again, by hand, each time after a restart (the RAM folder gone: no
# switch since): the same lines, one bus write per stored register, the
# read of register 0, whose bit 0 is cleared and bits 4 to 7 kept, and bit 0
# read back (four stored: six transfers).
restart
check "restore after the start-up" 0 '' "$RESTORED" "$LM" restore
expect_regs "restore after the start-up: registers" '04 03 1f c0'
if can_count_transfers; then
    restart
    expect "bus transfers of restore, four registers stored" 6 "$(transfers "$LM" restore)"
else
    skip "bus transfers of restore (the kernel has no SMBus trace events)"
fi

# ---- The init script -------------------------------------------------------------

# with_cmdline WORD COMMAND...: runs COMMAND while /proc/cmdline reads as the
# kernel's command line with WORD added.
with_cmdline() {
    wc_word=$1
    shift
    printf '%s %s\n' "$(cat /proc/cmdline)" "$wc_word" >"$TOP/cmdline"
    mount -o bind "$TOP/cmdline" /proc/cmdline || setup_error "cannot bind a file over /proc/cmdline"
    "$@"
    wc_status=$?
    umount /proc/cmdline || setup_error "cannot unbind /proc/cmdline"
    return "$wc_status"
}

# Each switch that skips it, and words that only look like one.
#   word on the kernel command line  skipped (yes) or run (no)
skipped='lm48560-restore: skipped (lm48560.restore=0 or systemd.restore_state=0)\n'
while read -r word skips; do
    restart
    if [ "$skips" = yes ]; then
        check "start with $word" 0 '' "$skipped" with_cmdline "$word" "$SCRIPT" start
        expect_regs "start with $word: registers" '00 00 00 00'
    else
        check "start with $word" 0 '' "$RESTORED" with_cmdline "$word" "$SCRIPT" start
        expect_regs "start with $word: registers" '04 03 1f c0'
    fi
done <<'EOF'
lm48560.restore=0        yes
systemd.restore_state=0  yes
lm48560.restore=1        no
lm48560.restore=01       no
xlm48560.restore=0       no
EOF

# Nothing keeps running: stop changes nothing, status says not running (3).
check "init script stop" 0 '' '' "$SCRIPT" stop
expect_regs "init script stop: registers" '04 03 1f c0'
check "init script status" 3 '' '*' "$SCRIPT" status
check "init script without an action" 2 'usage: *' '' "$SCRIPT"

finish
