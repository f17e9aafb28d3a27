#!/bin/sh
# SPDX-License-Identifier: MIT
# What the tools print, and where: the usage text on anything not
# understood, the help when asked for, and their standard output and error
# failing (/dev/full, a closed pipe) or closed.
#
#   sh cli_output_test.sh BINDIR
#
# BINDIR holds lm48560 and nvram. What the command-line suites need and take
# (a device's own chip with LM48560_TEST_CHIP=i2c, a checker with
# LM48560_TEST_WRAPPER), and their helpers: cli_common.sh. Prints a line for
# each failed check and then "N passed, N failed"; the exit status is non-zero
# when a check failed.

# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
tools_in "$@"
chip_from_env
# shellcheck source=tests/cli/cli_common.sh
. "$(dirname "$0")/cli_common.sh"

# ---- Usage -------------------------------------------------------------------

# Anything not understood says what was wrong on standard error and shows the
# usage text on standard output, status 2.
commands='read, write, signal, duration, status, restore, --version or -h'
fresh_device
while IFS='|' read -r what reason args; do
    # shellcheck disable=SC2086 # the arguments' words
    check "$what" 2 "lm48560: $reason" "$USAGE" "$LM" $args
done <<EOF
no arguments|no sub-command: give $commands|
write gain (no value)|write takes a register and a value, as in 'write gain 1f', not 1 argument|write gain
write gain 1 2|write takes a register and a value, as in 'write gain 1f', not 3 arguments|write gain 1 2
write|write takes a register and a value, as in 'write gain 1f', not 0 arguments|write
read|read takes one register, as in 'read gain', not 0 arguments|read
read gain x|read takes one register, as in 'read gain', not 2 arguments|read gain x
READ gain|no sub-command "READ": give $commands|READ gain
frobnicate|no sub-command "frobnicate": give $commands|frobnicate
signal|signal takes one word: on, off, 1, 0 or read, not 0 arguments|signal
duration|duration takes write SECONDS or read|duration
restore x|restore takes no arguments, not 1 argument|restore x
status x y|status takes no arguments, not 2 arguments|status x y
--version x|--version takes no arguments, not 1 argument|--version x
EOF
check "empty command" 2 "lm48560: no sub-command \"\": give $commands" "$USAGE" "$LM" ''
check "usage changes nothing" 0 '' '' "$NV" show
expect_regs "usage changes no register" '00 00 00 00'

# Asked for, the help goes to standard output, wherever -h or --help stands,
# and names every sub-command, the formats and the exit statuses.
for args in -h --help 'write gain -h' 'frob --help' 'duration write --help'; do
    # shellcheck disable=SC2086 # the arguments' words
    check "$args: help" 0 '' '*' "$LM" $args
    help=$(cat "$TOP/check.out")
    for word in 'read REGISTER' 'write REGISTER VALUE' 'signal on | 1' 'signal off | 0' \
        'signal read' 'duration write SECONDS' 'duration read' 'status ' 'restore ' \
        '--version' 'test_mode' 'VALUE: one byte in hexadecimal' 'SECONDS: whole seconds' \
        'LM48560_SIM_DIR' 'LM48560_I2C_BUS' 'Exit status: 0 done'; do
        case $help in
        *"$word"*) pass ;;
        *) fail "$args: help names '$word'" ;;
        esac
    done
done
check "help changes nothing" 0 '' '' "$NV" show

# The name in the usage text is the one the tool was called by.
via_path() {
    PATH=$BINDIR $WRAP lm48560 "$@"
}
check "usage when found on PATH" 2 'lm48560: no sub-command: *' "$(usage_of lm48560)" via_path

# ---- Standard output and error ---------------------------------------------

# A failed write to standard output is an error of every sub-command that
# prints; write still stores and commits what it wrote to the chip.
to_full() {
    "$@" >/dev/full
}
if [ -c /dev/full ]; then
    fresh_device
    full_error=': cannot write the standard output: No space left on device'
    check "write gain 2 > /dev/full" 1 "lm48560$full_error" '' to_full "$LM" write gain 2
    expect_regs "write gain 2 > /dev/full: registers" '00 00 02 00'
    for command in "read gain" "signal read" "duration read"; do
        # shellcheck disable=SC2086 # the command's words
        check "$command > /dev/full" 1 "lm48560$full_error" '' to_full "$LM" $command
    done
    check "nvram show > /dev/full" 1 "nvram$full_error" '' to_full "$NV" show
    restart
    check "write gain 2 > /dev/full: committed" 0 '' '0x2\n' "$NV" get lm48560_gain
else
    skip "writes to /dev/full (no such device here)"
fi

# A closed pipe does not stop a write between its store and its commit: the
# tool writes its line (and meets the closed pipe) only at its end.
fresh_device
{
    sleep 1
    "$LM" write gain 1f
} | true
expect_regs "write gain 1f | true: registers" '00 00 1f 00'
restart
check "write gain 1f | true: committed" 0 '' '0x1F\n' "$NV" get lm48560_gain

# Closed standard descriptors: the tools open /dev/null in their place first,
# so no bus node, register, lock or store file takes the number and gets
# their text. The tools run here without LM48560_TEST_WRAPPER: a checker
# such as valgrind would open its own log in the closed descriptor's place.
closed_stdout() {
    "$@" >&-
}
closed_stderr() {
    "$@" 2>&-
}
# no_text TEXT FILE...: succeeds when no FILE holds TEXT.
no_text() {
    nt_text=$1
    shift
    for nt_file in "$@"; do
        if [ -f "$nt_file" ] && grep -q "$nt_text" "$nt_file"; then
            return 1
        fi
    done
    return 0
}
fresh_device
check "read gain, standard output closed" 0 '' '' closed_stdout "$BINDIR/lm48560" read gain
check "write gain 1f, standard output closed" 0 '' '' closed_stdout "$BINDIR/lm48560" write gain 1f
expect_regs "write gain 1f, standard output closed: registers" '00 00 1f 00'
check "nvram show, standard output closed" 0 '' '' closed_stdout "$BINDIR/nvram" show
"$NV" set k=v
rewrite "$RAM/nvram" 14 flip
check "signal on, damaged store, standard error closed" 1 '' '' closed_stderr "$BINDIR/lm48560" signal on
assert "closed descriptors: no text in the device's files" \
    no_text '=0x\|lm48560:' "$RAM/lm48560.lock" "$RAM/lm48560-regs" "$RAM/nvram" "$FLASH/nvram.0" \
        "$FLASH/nvram.1"

finish
