#!/bin/sh
# SPDX-License-Identifier: MIT
# lm48560 restore across a restart: the registers as they were written, the
# siren recorded as off, and what it does with values it cannot take back or
# a chip or store that fails. Each case on a fresh simulated device, where a
# restart removes ram/.
#
#   sh restore_test.sh BINDIR
#
# BINDIR holds lm48560 and nvram. Plain POSIX sh, with the harness beside the
# suites' folders (../harness.sh). LM48560_TEST_CHIP=i2c runs the same cases on
# a device's own chip and store (see use_chip in the harness), where a restart
# clears the store's RAM folder and sets the registers to 0x00. A chip that
# fails for one register only, and a process stuck while it holds the siren's
# lock, are made with strace's fault injection, on the simulated device
# (skipped without strace; under CI, failed). Prints a line for each failed
# check, then "N passed, N failed".

# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
tools_in "$@"
chip_from_env

# store KEY=VALUE...: sets the keys in the store's working copy.
store() {
    for s_pair in "$@"; do
        "$NV" set "$s_pair" || setup_error "nvram set $s_pair failed"
    done
}

# siren_off WHAT: one check that the stored state reads as off.
siren_off() {
    check "$1: signal read" 0 '' 'signal status : off\n' "$LM" signal read
}

# ---- Across a restart ------------------------------------------------------------

# A register write commits the whole working copy, the siren's "on" with it:
# after a restart that copy says "on" over a silent chip, until the first
# siren command brings it up to the record (no switch since the restart).
fresh_device
check "signal on" 0 '' '' "$LM" signal on
check "write gain 1f, siren on" 0 '' 'gain\t=0x1F\n' "$LM" write gain 1f
restart
check "restart: the committed copy says on" 0 '' 'on\n' "$NV" get siren_signal
check "restore after signal on, write gain 1f" 0 '' 'gain\t=0x1F\n' "$LM" restore
expect_regs "restore after signal on, write gain 1f: registers" '00 00 1f 00'
siren_off "restore after signal on, write gain 1f"

# Every register written, the siren on, a restart: restore writes them back in
# the table's order, register 0 without bit 0, and prints each as write does.
fresh_device
for pair in 'shutdown 5' 'no_clip 3' 'gain 1f' 'test_mode c0'; do
    # shellcheck disable=SC2086 # the register and its value
    "$LM" write $pair >/dev/null 2>&1 || setup_error "write $pair failed"
done
"$LM" signal on && "$LM" write gain 1f >/dev/null || setup_error "signal on, write gain failed"
expect_regs "before the restart: registers" '05 03 1f c0'
restart
save "${LM48560_SIM_DIR:-}" restarted
check "restore of every register" 0 '' \
    'shutdown\t=0x4\nno_clip\t=0x3\ngain\t=0x1F\ntest_mode\t=0xC0\n' "$LM" restore
expect_regs "restore of every register: registers" '04 03 1f c0'
siren_off "restore of every register"
# It commits nothing: the committed copy is as it was, and a second restart
# finds its "on" again.
if [ "$CHIP" = sim ]; then
    assert "restore commits nothing: committed copies" same_files "$LM48560_SIM_DIR" restarted flash
fi
restart
check "restore commits nothing: after another restart" 0 '' 'on\n' \
    "$NV" get siren_signal

# Register 0 goes through the masked write, bit 0 cleared: bits 4 to 7 stay as
# the chip holds them, whatever the stored value has there.
#   chip  stored  printed  register 0 after
while read -r chip stored shown after; do
    fresh_device "$chip" 0 0 0
    store "lm48560_shutdown=$stored"
    check "restore shutdown $stored on $chip" 0 '' "shutdown\\t=$shown\\n" "$LM" restore
    expect_regs "restore shutdown $stored on $chip: registers" "$after 00 00 00"
done <<'EOF'
0     0x1   0x0   00
0     0xFF  0xFE  0e
0xa0  0x5   0x4   a4
0x51  0x0   0x0   50
EOF

# Run after a switch since the restart (here: no restart at all), restore
# leaves the siren to that switch: bit 0 and the siren's record stay as they
# are, and a note says so (exit status 0). Bits 1 to 3 are still written from
# the store (register 0 is set with other bits first), printed without bit 0,
# and "siren_signal" (set the other way first) follows the record.
#   switches  register 0 then  stored  printed  register 0 after  signal read
while read -r switches preset stored shown after state; do
    fresh_device
    for word in $(printf '%s' "$switches" | tr + ' '); do
        "$LM" signal "$word" || setup_error "signal $word failed"
    done
    set_regs "$preset"
    other=on
    [ "$state" = off ] || other=off
    store "lm48560_shutdown=$stored" "siren_signal=$other"
    what="restore after signal $switches, $stored stored"
    check "$what" 0 \
        "lm48560: register shutdown: the siren was switched since the restart: bit 0 and its record in $RAM/lm48560.lock left as they are ($state)" \
        "shutdown\\t=$shown\\n" "$LM" restore
    expect_regs "$what: registers" "$after 00 00 00"
    check "$what: signal read" 0 '' "signal status : $state\\n" "$LM" signal read
done <<'EOF'
on      0x01  0x4  0x4  05  on
on      0x0f  0x0  0x0  01  on
on+off  0x00  0x4  0x4  04  off
off     0x00  0x5  0x4  04  off
EOF

# Registers without a stored value keep what the chip holds, but for the
# siren's bit: without a stored shutdown, restore clears bit 0 alone (and
# writes register 0 only when it was set), and records the siren as off.
fresh_device 0xa5 0xa5 0xa5 0xa5
store lm48560_gain=0x1F siren_signal=on
check "restore of gain alone" 0 '' 'gain\t=0x1F\n' "$LM" restore
expect_regs "restore of gain alone: registers" 'a4 a5 1f a5'
siren_off "restore of gain alone"
#   register 0  after
while read -r preset after; do
    fresh_device "$preset" 0x11 0x22 0x33
    store siren_signal=on
    check "restore with nothing stored, register 0 $preset" 0 '' '' "$LM" restore
    expect_regs "restore with nothing stored, register 0 $preset: registers" "$after 11 22 33"
    siren_off "restore with nothing stored, register 0 $preset"
done <<'EOF'
0x05  04
0xa4  a4
0xff  fe
EOF

# ---- What cannot be taken back ----------------------------------------------------

# Every stored value that write's grammar takes is restored, whatever program
# stored it: as write prints it.
#   stored no_clip (a printf format)  printed
while read -r stored shown; do
    fresh_device 0 0x22 0 0
    # shellcheck disable=SC2059 # the value is a printf format
    store "lm48560_no_clip=$(printf "$stored")" lm48560_gain=0x1F
    check "restore, no_clip holds '$stored'" 0 '' "no_clip\\t=$shown\\ngain\\t=0x1F\\n" \
        "$LM" restore
    expect_regs "restore, no_clip holds '$stored': registers" "00 $(printf '%02x' "$shown") 1f 00"
done <<'EOF'
0x03      0x3
3         0x3
03        0x3
0X1f      0x1F
1f        0x1F
0x01      0x1
\0400x3   0x3
EOF

# A stored value that is not a byte is reported with its key and text and
# left out; the others are still written, and the exit status is 1.
#   stored no_clip (a printf format, "-" for none)  as reported
while read -r stored shown; do
    fresh_device 0 0x22 0 0
    [ "$stored" != - ] || stored=''
    # shellcheck disable=SC2059 # the value is a printf format
    store "lm48560_no_clip=$(printf "$stored")" lm48560_gain=0x1F lm48560_test_mode=0x7
    check "restore, no_clip holds '$stored'" 1 \
        "lm48560: lm48560_no_clip holds $shown, not a byte (0 to ff in hexadecimal): left out; set it again with 'lm48560 write no_clip VALUE'" \
        'gain\t=0x1F\ntest_mode\t=0x7\n' "$LM" restore
    expect_regs "restore, no_clip holds '$stored': registers" '00 22 1f 07'
    siren_off "restore, no_clip holds '$stored'"
done <<'EOF'
zz        "zz"
0x100     "0x100"
\0551     "-1"
0x        "0x"
-         ""
a\nb      "a\\nb"
EOF

# A stored shutdown that it cannot take is reported and left out; the siren's
# bit is still cleared, as with nothing stored, and the siren recorded as off.
fresh_device 0xa5 0 0 0
store lm48560_shutdown=5x siren_signal=on
check "restore, shutdown holds '5x'" 1 \
    "lm48560: lm48560_shutdown holds \"5x\", not a byte (0 to ff in hexadecimal): left out; set it again with 'lm48560 write shutdown VALUE'" \
    '' "$LM" restore
expect_regs "restore, shutdown holds '5x': registers" 'a4 00 00 00'
siren_off "restore, shutdown holds '5x'"

# ---- Failures of the store and the chip ---------------------------------------------

# A damaged store: each register's key is reported with the cause, and no
# stored value is written. The siren's bit is cleared all the same, as with
# nothing stored, but its state cannot be stored.
fresh_device 0xa5 0x11 0x22 0x33
store lm48560_gain=0x1F
printf 'NVR1' >"$RAM/nvram"
damaged='lm48560: cannot read lm48560_shutdown: *damaged*
lm48560: cannot store siren_signal: *damaged*
lm48560: cannot read lm48560_no_clip: *damaged*
lm48560: cannot read lm48560_gain: *damaged*
lm48560: cannot read lm48560_test_mode: *damaged*'
check "restore, damaged store" 1 "$damaged" '' "$LM" restore
expect_regs "restore, damaged store: registers" 'a4 11 22 33'

# No chip answers: each stored register is reported and every one is tried.
# No record of the siren is made, so once the chip answers, restore is still
# the one at start-up; "siren_signal" follows the record all the same: with no
# switch since the restart, off (a chip that has just powered up is silent).
fresh_device
store lm48560_shutdown=0x4 lm48560_gain=0x1F siren_signal=on
if [ "$CHIP" = i2c ]; then
    unreachable="nothing answers at 0x* on $LM48560_I2C_BUS ([rw]* register [02]: ?*): check the chip's address (LM48560_I2C_ADDR) with 'i2cdetect -y [0-9]*'"
else
    unreachable='/*/ram/lm48560-regs[: ]?*'
fi
check "restore, no chip" 1 "lm48560: cannot restore register shutdown (the siren's state is not restored): $unreachable
lm48560: cannot write register gain: $unreachable" '' no_chip "$LM" restore
check "restore, no chip: signal read" 0 '' 'signal status : off\n' "$LM" signal read
[ "$CHIP" = i2c ] || rm -rf "$RAM/lm48560-regs"
set_regs 0x05
check "restore, no chip, then with the chip" 0 '' 'shutdown\t=0x4\ngain\t=0x1F\n' "$LM" restore
expect_regs "restore, no chip, then with the chip: registers" '04 00 1f 00'
siren_off "restore, no chip, then with the chip"

# Standard error a pipe that nobody reads: the report of the value left out
# meets EPIPE, and SIGPIPE is held back until restore has cleared the siren,
# recorded it and stored its state; then it ends the tool (128 + 13).
fresh_device
store lm48560_shutdown=5x siren_signal=on
set_regs 0x01
sh -c '"$1" restore 2>&1 >/dev/null | :' sh "$LM"
expect_regs "restore, standard error a closed pipe: registers" '00 00 00 00'
siren_off "restore, standard error a closed pipe"

# The chip fails for one register (its write, on the simulated chip): that one
# is reported, the others are written.
if [ "$CHIP" = sim ]; then
    if command -v strace >/dev/null 2>&1 && strace -f -o /dev/null true 2>/dev/null; then
        fresh_device
        store lm48560_shutdown=0x5 lm48560_no_clip=0x3 lm48560_gain=0x1F lm48560_test_mode=0xC0
        # The second write of the register file is no_clip's.
        second_write_fails() {
            strace -f -qq -o /dev/null -P "$RAM/lm48560-regs" -e trace=pwrite64 \
                -e inject=pwrite64:error=EIO:when=2 "$@"
        }
        check "restore, no_clip cannot be written" 1 \
            "lm48560: cannot write register no_clip: $RAM/lm48560-regs: *Input/output error" \
            'shutdown\t=0x4\ngain\t=0x1F\ntest_mode\t=0xC0\n' second_write_fails "$LM" restore
        expect_regs "restore, no_clip cannot be written: registers" '04 00 1f c0'
        siren_off "restore, no_clip cannot be written"

        # A process stuck while it holds the siren's lock (signal off, held 4 s
        # in its record write): after 2 s restore gives up register 0 and the
        # siren's record, which would not be the truth without the lock, and
        # writes the others.
        fresh_device
        store lm48560_shutdown=0x4 lm48560_gain=0x1F
        strace -f -o /dev/null -e trace=pwrite64 -e inject=pwrite64:delay_enter=4000000:when=2 \
            "$LM" signal off &
        tries=0
        while [ ! -e "$RAM/lm48560.lock" ] && [ "$tries" -lt 100 ]; do
            sleep 0.1
            tries=$((tries + 1))
        done
        sleep 0.5
        check "restore, the siren's lock held too long" 1 \
            "lm48560: cannot lock register shutdown (another process has held it too long): neither it nor the siren's state is restored: ?*" \
            'gain\t=0x1F\n' "$LM" restore
        expect_regs "restore, the siren's lock held too long: registers" '00 00 1f 00'
        wait
    else
        skip_missing "restore with one register failing (strace is missing or cannot trace here)"
    fi
fi

# A closed pipe on standard output does not stop restore at a report that
# comes after a printed line: the rest is written and the siren is still
# recorded as off.
fresh_device
store lm48560_shutdown=0x4 lm48560_no_clip=zz lm48560_gain=0x1F siren_signal=on
{
    sleep 1
    "$LM" restore 2>/dev/null
} | true
expect_regs "restore | true: registers" '04 00 1f 00'
siren_off "restore | true"

# Anything after "restore" is not understood. The usage text does not list it.
fresh_device
store lm48560_gain=0x1F
check "restore extra" 2 'lm48560: restore takes no arguments, not 1 argument' '*' \
    "$LM" restore extra
expect_regs "restore extra: registers" '00 00 00 00'

finish
