#!/bin/sh
# The device build on a real i2c-dev bus: what the tool writes is what the chip
# holds as i2c-tools see it and the other way round, and each way the bus can
# fail is reported without a value and without storing anything.
#
#   sh chip_test.sh BINDIR
#
# BINDIR holds the device build's lm48560 and nvram. Run as root, with
# i2c-tools' i2cget and i2cset on PATH and an unprivileged user (nobody).
# Settings, as for the command-line suite:
#   LM48560_I2C_BUS, LM48560_I2C_ADDR  the chip (default /dev/i2c-0 and 0x58)
#   LM48560_TEST_RAM_DIR               the store's working copy (/run/nvram)
#   LM48560_TEST_FLASH_DIR             its committed copy (/var/lib/nvram)
#   LM48560_TEST_NO_CHIP_ADDR          an address where no chip answers (0x21)
#   LM48560_TEST_USER                  the unprivileged user (nobody)
#   LM48560_TEST_I2CGET, _I2CSET       the i2c-tools commands (i2cget, i2cset)
# Everything on that bus address and in those folders is overwritten. Prints
# a line for each failed check, then "N passed, N failed, N skipped".
# shellcheck disable=SC2059,SC2254

if [ $# -ne 1 ] || [ ! -x "$1/lm48560" ] || [ ! -x "$1/nvram" ]; then
    echo "usage: sh chip_test.sh BINDIR (the folder holding lm48560 and nvram)" >&2
    exit 2
fi
LM=$1/lm48560
NV=$1/nvram
LM48560_I2C_BUS=${LM48560_I2C_BUS:-/dev/i2c-0}
LM48560_I2C_ADDR=${LM48560_I2C_ADDR:-0x58}
export LM48560_I2C_BUS LM48560_I2C_ADDR
BUS=$LM48560_I2C_BUS
ADDR=$LM48560_I2C_ADDR
NUM=${BUS##*/i2c-}
RAM=${LM48560_TEST_RAM_DIR:-/run/nvram}
FLASH=${LM48560_TEST_FLASH_DIR:-/var/lib/nvram}
NO_CHIP_ADDR=${LM48560_TEST_NO_CHIP_ADDR:-0x21}
USER_NAME=${LM48560_TEST_USER:-nobody}
I2CGET=${LM48560_TEST_I2CGET:-i2cget}
I2CSET=${LM48560_TEST_I2CSET:-i2cset}

TOP=$(mktemp -d) || exit 2
trap 'rm -rf "$TOP"' EXIT
trap 'exit 130' INT TERM
PASSED=0
FAILED=0
SKIPPED=0

pass() {
    PASSED=$((PASSED + 1))
}

fail() {
    FAILED=$((FAILED + 1))
    printf 'FAIL: %s: %s\n' "$1" "$2"
}

# setup_error WHY: the test cannot run as it should.
setup_error() {
    echo "chip_test.sh: $1" >&2
    exit 2
}

# set_regs B0 B1 B2 B3: the chip's registers, written with i2cset.
set_regs() {
    s_reg=0
    for s_byte in "$@"; do
        "$I2CSET" -y "$NUM" "$ADDR" "$s_reg" "$s_byte" || setup_error "i2cset of register $s_reg failed"
        s_reg=$((s_reg + 1))
    done
}

# regs: the four registers as i2cget reads them, "0xa5 0x00 0x00 0x00".
regs() {
    r_all=''
    for r_reg in 0 1 2 3; do
        r_byte=$("$I2CGET" -y "$NUM" "$ADDR" "$r_reg" 2>/dev/null) || r_byte='??'
        r_all="$r_all $r_byte"
    done
    printf '%s' "${r_all# }"
}

expect_regs() {
    e_got=$(regs)
    if [ "$e_got" = "$2" ]; then
        pass
    else
        fail "$1" "registers $e_got, expected $2"
    fi
}

# fresh B0 B1 B2 B3: an empty store and these registers.
fresh() {
    rm -rf "$RAM" "$FLASH" || setup_error "cannot clear the store"
    set_regs "$@"
}

# check WHAT STATUS STDERR STDOUT COMMAND [ARG...]
#   STDERR  a case pattern for all of standard error: '' for none at all
#   STDOUT  printf format of all of standard output
check() {
    c_what=$1
    c_status=$2
    c_err=$3
    c_out=$4
    shift 4
    "$@" >"$TOP/out" 2>"$TOP/err"
    c_rc=$?
    c_why=''
    [ "$c_rc" -eq "$c_status" ] || c_why="exit status $c_rc, expected $c_status; "
    printf "$c_out" >"$TOP/expected"
    cmp -s "$TOP/expected" "$TOP/out" || c_why="${c_why}stdout '$(cat "$TOP/out")'; "
    c_text=$(cat "$TOP/err")
    if [ -z "$c_err" ]; then
        [ ! -s "$TOP/err" ] || c_why="${c_why}stderr '$c_text', expected nothing; "
    else
        case $c_text in
        $c_err) ;;
        *) c_why="${c_why}stderr '$c_text', expected $c_err; " ;;
        esac
    fi
    if [ -z "$c_why" ]; then
        pass
    else
        fail "$c_what" "${c_why%; }"
    fi
}

# ---- The tool and i2c-tools see the same chip --------------------------------

# What the tool writes, i2cget reads from the register of that name.
#   name  index  value  i2cget
while read -r name index value want; do
    fresh 0 0 0 0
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
shutdown   0  5   0x05
EOF

# What i2cset puts in a register, the tool reads under its name.
fresh 0x81 0x5a 0x07 0xc3
check "read shutdown after i2cset" 0 '' 'shutdown\t=0x81\n' "$LM" read shutdown
check "read no_clip after i2cset" 0 '' 'no_clip\t=0x5A\n' "$LM" read no_clip
check "read gain after i2cset" 0 '' 'gain\t=0x7\n' "$LM" read gain
check "read test_mode after i2cset" 0 '' 'test_mode\t=0xC3\n' "$LM" read test_mode

# The shutdown register is written under a mask: bits 4 to 7 stay as the chip
# holds them.
#   preset  value  after
while read -r preset value after; do
    fresh "$preset" 0 0 0
    check "write shutdown $value on $preset" 0 '' "shutdown\\t=0x$value\\n" "$LM" write shutdown "$value"
    expect_regs "write shutdown $value on $preset: registers" "$after 0x00 0x00 0x00"
done <<'EOF'
0xa5  0  0xa0
0x5a  F3 0x53
EOF

# The siren switches bit 0 of the shutdown register, keeping bits 1 to 7 on;
# off clears the register. The other registers are not touched.
fresh 0xa4 0x11 0x22 0x33
check "signal on" 0 '' '' "$LM" signal on
expect_regs "signal on: registers" '0xa5 0x11 0x22 0x33'
check "signal off" 0 '' '' "$LM" signal off
expect_regs "signal off: registers" '0x00 0x11 0x22 0x33'

# Without settings the tool uses the bus and address it was built with.
if [ "$BUS" = /dev/i2c-0 ] && [ "$ADDR" = 0x58 ]; then
    fresh 0 0 0x42 0
    check "read gain with the built-in bus and address" 0 '' 'gain\t=0x42\n' \
        env -u LM48560_I2C_BUS -u LM48560_I2C_ADDR "$LM" read gain
else
    SKIPPED=$((SKIPPED + 1))
fi

# ---- Bus transfers -------------------------------------------------------------

# Each sub-command makes the transfers it needs and no more, as the kernel's
# SMBus trace events count them: one per read or write of a register.
TRACE=/sys/kernel/tracing
[ -d "$TRACE/events/smbus" ] || mount -t tracefs tracefs "$TRACE" 2>/dev/null
# transfers COMMAND...: how many SMBus transfers the command made.
transfers() {
    : >"$TRACE/trace"
    echo 1 >"$TRACE/events/smbus/smbus_result/enable"
    "$@" >/dev/null 2>&1
    echo 0 >"$TRACE/events/smbus/smbus_result/enable"
    grep -c 'smbus_result:' "$TRACE/trace"
}
if [ -d "$TRACE/events/smbus/smbus_result" ]; then
    #   transfers  arguments (timed: with a stored duration of 1 s)
    while read -r want args; do
        fresh 0 0 0 0
        case $args in *timed) "$NV" set siren_duration=1 ;; esac
        # shellcheck disable=SC2086
        got=$(transfers "$LM" ${args% timed})
        if [ "$got" = "$want" ]; then
            pass
        else
            fail "bus transfers of $args" "$got, expected $want"
        fi
    done <<'EOF'
1  read gain
1  write no_clip 1
2  write shutdown 1
2  signal on
1  signal off
3  signal on timed
0  signal read
0  duration read
EOF
else
    SKIPPED=$((SKIPPED + 1))
fi

# ---- Failures of the bus -----------------------------------------------------

# as_user COMMAND [ARG...]: runs a command as the unprivileged user, keeping
# the environment.
as_user() {
    # shellcheck disable=SC2016
    su -m -s /bin/sh -c 'exec "$0" "$@"' -- "$USER_NAME" "$@"
}
case $(as_user id -u) in
'' | 0 | *[!0-9]*) setup_error "cannot run as the unprivileged user $USER_NAME" ;;
esac

no_bus() {
    LM48560_I2C_BUS=/dev/i2c-99 "$@"
}
no_chip() {
    LM48560_I2C_ADDR=$NO_CHIP_ADDR "$@"
}
[ ! -e /dev/i2c-99 ] || setup_error "/dev/i2c-99 exists"

# Each failure: a message on standard error, status 1, nothing on standard
# output, no register changed and no value stored.
#   how      cause (a pattern)
bus_mode=$(stat -c %a "$BUS") || setup_error "cannot stat $BUS"
chmod 0600 "$BUS" || setup_error "cannot chmod $BUS"
while read -r how cause; do
    for command in 'write gain 1f' 'write shutdown 1' 'read gain' 'signal on' 'signal off'; do
        fresh 0xa4 0x11 0x33 0x44
        # shellcheck disable=SC2086
        check "$how: $command" 1 "lm48560: $cause" '' "$how" "$LM" $command
        expect_regs "$how: $command: registers" '0xa4 0x11 0x33 0x44'
        check "$how: $command: nothing stored" 1 '' '' "$NV" get lm48560_gain
    done
done <<'EOF'
no_bus   *: No such file or directory
no_chip  *: ?*
as_user  *: Permission denied
EOF
chmod "$bus_mode" "$BUS"

printf '%d passed, %d failed, %d skipped\n' "$PASSED" "$FAILED" "$SKIPPED"
[ "$FAILED" -eq 0 ]
