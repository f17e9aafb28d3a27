#!/bin/sh
# SPDX-License-Identifier: MIT
# The device build's failure paths, which need no I2C bus: a bus device that
# does not exist, a device node that is not an I2C bus, an invalid address.
# Each must print a clear error, no value, exit 1 and store nothing.
# Usage: device_test.sh BINDIR STATEDIR
bin=$1
state=$2
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"

# What a write of shutdown with bit 0 set says first: the siren's bit is not
# the write's to change.
SIREN_BIT_WARNING="lm48560: shutdown: bit 0 (the siren) stays as the chip holds it: switch the siren with 'lm48560 signal on' or 'lm48560 signal off'"
WARNED=''

# bus_fails WHAT BUS ADDR CAUSE ARGS...: one check WHAT: "lm48560 ARGS" with
# the bus BUS and the address ADDR exits with 1, prints nothing on standard
# output and on standard error "lm48560: cannot VERB register NAME: CAUSE"
# (CAUSE is a case pattern), after WARNED when that is set (a line of its
# own), and stores no value.
bus_fails() {
    what=$1 bus=$2 addr=$3 cause=$4
    shift 4
    rm -rf "$state"
    mismatch 1 "${WARNED:+$WARNED
}lm48560: cannot $1 register $2: $cause" '' \
        env LM48560_I2C_BUS="$bus" LM48560_I2C_ADDR="$addr" "$bin/lm48560" "$@"
    why=$MISMATCH
    "$bin/nvram" get "lm48560_$2" >/dev/null 2>&1
    stored=$?
    if [ "$stored" -ne 1 ]; then
        why="${why:+$why; }nvram get lm48560_$2: exit status $stored, expected 1 (nothing stored)"
    fi
    verdict "$what" "$why"
}

bus_fails "write, no bus device" /nonexistent/i2c-9 0x58 "/nonexistent/i2c-9: cannot open the bus node: No such file or directory (load the bus nodes with 'modprobe i2c-dev', or set LM48560_I2C_BUS to the bus: ls /dev/i2c-\*)" write gain 1f
bus_fails "read, no bus device" /nonexistent/i2c-9 0x58 "/nonexistent/i2c-9: cannot open the bus node: No such file or directory (load the bus nodes with 'modprobe i2c-dev', or set LM48560_I2C_BUS to the bus: ls /dev/i2c-\*)" read gain
WARNED=$SIREN_BIT_WARNING
bus_fails "masked write, no bus device" /nonexistent/i2c-9 0x58 "/nonexistent/i2c-9: cannot open the bus node: No such file or directory (load the bus nodes with 'modprobe i2c-dev', or set LM48560_I2C_BUS to the bus: ls /dev/i2c-\*)" write shutdown 1
WARNED=''
# The same words from the kernel (ENOTTY) and from qemu-user, which runs the
# cross builds' tests (ENOSYS).
bus_fails "write, not an I2C bus" /dev/null 0x58 "/dev/null is no I2C adapter" write no_clip 1
bus_fails "read, not an I2C bus" /dev/null 0x58 "/dev/null is no I2C adapter" read gain
bus_fails "write, bus node is a folder" / 0x58 "/: cannot open the bus node: Is a directory" write gain 1f
bus_fails "write, address out of range" /dev/null 0x78 'invalid chip address "0x78": LM48560_I2C_ADDR takes a 7-bit address from 0x03 to 0x77' write gain 1f

finish
