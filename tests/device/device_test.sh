#!/bin/sh
# The device build's failure paths, which need no I2C bus: a bus device that
# does not exist, a device node that is not an I2C bus, an invalid address.
# Each must print a clear error, no value, exit 1 and store nothing.
# Usage: device_test.sh BINDIR STATEDIR
bin=$1
state=$2
passed=0
failed=0
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT

# expect WHAT BUS ADDR CAUSE ARGS...: CAUSE is a pattern of the error's cause.
expect() {
    what=$1 bus=$2 addr=$3 cause=$4
    shift 4
    rm -rf "$state"
    LM48560_I2C_BUS=$bus LM48560_I2C_ADDR=$addr "$bin/lm48560" "$@" >"$out/stdout" 2>"$out/stderr"
    status=$?
    want="lm48560: cannot $1 register $2: $cause"
    got=$(cat "$out/stderr")
    "$bin/nvram" get "lm48560_$2" >/dev/null 2>&1
    stored=$?
    if [ "$status" -eq 1 ] && [ ! -s "$out/stdout" ] && case $got in $want) true ;; *) false ;; esac &&
        [ "$stored" -eq 1 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $what: status $status (want 1), stored $stored (want 1)"
        echo "  stdout: $(cat "$out/stdout")"
        echo "  stderr: $(cat "$out/stderr")"
        echo "  wanted: $want"
    fi
}

expect "write, no bus device" /nonexistent/i2c-9 0x58 "No such file or directory" write gain 1f
expect "read, no bus device" /nonexistent/i2c-9 0x58 "No such file or directory" read gain
expect "masked write, no bus device" /nonexistent/i2c-9 0x58 "No such file or directory" write shutdown 1
# The kernel says ENOTTY; qemu-user, which runs the cross builds' tests, ENOSYS.
expect "write, not an I2C bus" /dev/null 0x58 "[FI][un]*" write no_clip 1
expect "write, address out of range" /dev/null 0x78 "Invalid argument" write gain 1f

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
