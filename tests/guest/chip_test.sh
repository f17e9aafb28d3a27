#!/bin/sh
# SPDX-License-Identifier: MIT
# The device build on a real i2c-dev bus: what the tool writes is what the chip
# holds as i2c-tools see it and the other way round, and each way the bus can
# fail is reported without a value and without storing anything.
#
#   sh chip_test.sh BINDIR
#
# BINDIR holds the device build's lm48560 and nvram. Run as root, with
# i2c-tools' i2cget and i2cset on PATH, an unprivileged user and the harness
# beside the suites' folders (../harness.sh). Settings: those of the
# command-line suites on a chip (the bus, the address, the store's folders, an
# address without a chip, the i2c-tools commands: see use_chip in the
# harness), and
#   LM48560_TEST_USER                  the unprivileged user (nobody)
# Everything on that bus address and in those folders is overwritten. Prints
# a line for each failed or skipped check, then "N passed, N failed" and,
# when a check could not run, ", N skipped".

# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
tools_in "$@"
use_chip
BUS=$LM48560_I2C_BUS
ADDR=$LM48560_I2C_ADDR
NUM=$I2C_NUM
USER_NAME=${LM48560_TEST_USER:-nobody}
# What a write of shutdown with bit 0 set says on standard error.
SIREN_BIT_WARNING="lm48560: shutdown: bit 0 (the siren) stays as the chip holds it: switch the siren with 'lm48560 signal on' or 'lm48560 signal off'"

# ---- The tool and i2c-tools see the same chip --------------------------------

# What the tool writes, i2cget reads from the register of that name.
#   name  index  value  i2cget
while read -r name index value want; do
    fresh_device
    check "write $name $value" 0 '' "$name\\t=0x$value\\n" "$LM" write "$name" "$value"
    got=$("$I2CGET" -y "$NUM" "$ADDR" "$index")
    if [ "$got" = "$want" ]; then
        pass
    else
        fail "write $name $value: i2cget register $index" "$got, expected $want"
    fi
    check "write $name $value: stored" 0 '' "0x$value\\n" "$NV" get "lm48560_$name"
done <<'EOF'
gain       2  1F  0x1f
no_clip    1  3   0x03
test_mode  3  C0  0xc0
shutdown   0  E   0x0e
EOF

# What i2cset puts in a register, the tool reads under its name.
fresh_device 0x81 0x5a 0x07 0xc3
check "read shutdown after i2cset" 0 '' 'shutdown\t=0x81\n' "$LM" read shutdown
check "read no_clip after i2cset" 0 '' 'no_clip\t=0x5A\n' "$LM" read no_clip
check "read gain after i2cset" 0 '' 'gain\t=0x7\n' "$LM" read gain
check "read test_mode after i2cset" 0 '' 'test_mode\t=0xC3\n' "$LM" read test_mode

# The shutdown register is written under a mask: bits 1 to 3 come from the
# value, bit 0 (the siren's) and bits 4 to 7 stay as the chip holds them. A
# value with bit 0 set is printed as given, with a warning.
#   preset  value  warning  after
while read -r preset value warned after; do
    fresh_device "$preset" 0 0 0
    warning=''
    [ "$warned" = no ] || warning=$SIREN_BIT_WARNING
    check "write shutdown $value on $preset" 0 "$warning" "shutdown\\t=0x$value\\n" \
        "$LM" write shutdown "$value"
    expect_regs "write shutdown $value on $preset: registers" "$after 00 00 00"
done <<'EOF'
0xa5  0   no   a1
0x5a  F3  yes  52
0x00  1   yes  00
0x00  5   yes  04
EOF

# The siren switches bit 0 of the shutdown register, keeping bits 1 to 7 on;
# off clears the register. The other registers are not touched.
fresh_device 0xa4 0x11 0x22 0x33
check "signal on" 0 '' '' "$LM" signal on
expect_regs "signal on: registers" 'a5 11 22 33'
check "signal off" 0 '' '' "$LM" signal off
expect_regs "signal off: registers" '00 11 22 33'

# Without settings the tool uses the bus and address it was built with.
if [ "$BUS" = /dev/i2c-0 ] && [ "$ADDR" = 0x58 ]; then
    fresh_device 0 0 0x42 0
    check "read gain with the built-in bus and address" 0 '' 'gain\t=0x42\n' \
        env -u LM48560_I2C_BUS -u LM48560_I2C_ADDR "$LM" read gain
else
    skip "read gain with the built-in bus and address (the bus is $BUS, the address $ADDR)"
fi

# ---- Bus transfers -------------------------------------------------------------

# Each sub-command makes the transfers it needs and no more, as the kernel's
# SMBus trace events count them: one per read or write of a register, the
# same counts as the simulated chip's (tests/cli/cost_test.sh). On a fresh
# device no switch came since the restart: "write shutdown 1" is its masked
# write alone (a read and a write). Every switch reads bit 0 back after its
# chip step (a timed one twice: on, and at its end), and restore with nothing
# stored reads register 0, to clear the siren's bit, which is clear already,
# and reads bit 0 back (the restart check counts it with values).
if can_count_transfers; then
    #   transfers  arguments (timed: with a stored duration of 1 s)
    while read -r want args; do
        fresh_device
        case $args in *timed) "$NV" set siren_duration=1 ;; esac
        # shellcheck disable=SC2086 # the arguments' words
        got=$(transfers "$LM" ${args% timed})
        if [ "$got" = "$want" ]; then
            pass
        else
            fail "bus transfers of $args" "$got, expected $want"
        fi
    done <<'EOF'
1  read gain
1  write no_clip 1
2  write shutdown 2
2  write shutdown 1
3  signal on
2  signal off
5  signal on timed
0  signal read
0  duration read
2  restore
EOF
else
    skip "bus transfers (the kernel has no SMBus trace events)"
fi

# ---- Failures of the bus -----------------------------------------------------

# as_user COMMAND [ARG...]: runs a command as the unprivileged user, keeping
# the environment.
as_user() {
    # shellcheck disable=SC2016 # the command for su's shell, which expands it
    su -m -s /bin/sh -c 'exec "$0" "$@"' -- "$USER_NAME" "$@"
}
case $(as_user id -u) in
'' | 0 | *[!0-9]*) setup_error "cannot run as the unprivileged user $USER_NAME" ;;
esac

no_bus() {
    LM48560_I2C_BUS=/dev/i2c-99 "$@"
}
[ ! -e /dev/i2c-99 ] || setup_error "/dev/i2c-99 exists"

# Each failure: a message on standard error, status 1, nothing on standard
# output, no register changed and no value stored.
#   how      cause (a pattern)
bus_mode=$(stat -c %a "$BUS") || setup_error "cannot stat $BUS"
chmod 0600 "$BUS" || setup_error "cannot chmod $BUS"
while read -r how cause; do
    for command in 'write gain 1f' 'write shutdown 1' 'read gain' 'signal on' 'signal off'; do
        fresh_device 0xa4 0x11 0x33 0x44
        warning=''
        [ "$command" != 'write shutdown 1' ] || warning="$SIREN_BIT_WARNING
"
        # A write as the user stops before the bus: its register's lock lies
        # in the store's RAM folder, which is root's.
        case $how:$command in
        as_user:write*) now="cannot lock *: /*: the folder belongs to user 0, not to user * who runs this" ;;
        *) now=$cause ;;
        esac
        # shellcheck disable=SC2086 # the command's words
        check "$how: $command" 1 "${warning}lm48560: $now" '' "$how" "$LM" $command
        expect_regs "$how: $command: registers" 'a4 11 33 44'
        check "$how: $command: nothing stored" 1 '' '' "$NV" get lm48560_gain
    done
done <<'EOF'
no_bus   *: /dev/i2c-99: cannot open the bus node: No such file or directory (load the bus nodes with 'modprobe i2c-dev', or set LM48560_I2C_BUS to the bus: ls /dev/i2c-\*)
no_chip  *: nothing answers at 0x* on /dev/i2c-* ([rw]* register [0-3]: ?*): check the chip's address (LM48560_I2C_ADDR) with 'i2cdetect -y [0-9]*'
as_user  *: /*: cannot *: Permission denied (run as root, or give the user the node: a udev rule such as *)
EOF
chmod "$bus_mode" "$BUS"

finish
