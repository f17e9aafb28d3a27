#!/bin/sh
# SPDX-License-Identifier: MIT
# lm48560 on its registers: writes (each accepted spelling of a value, the
# siren's bit of register 0 kept, what is stored and committed), reads,
# refused names and values (nothing written, nothing stored), and the
# platform failing under them (no chip, no flash folder, a failing commit,
# no nvram command, a full store), each case on a fresh device.
#
#   sh cli_registers_test.sh BINDIR
#
# BINDIR holds lm48560 and nvram. What the command-line suites need and take
# (a device's own chip with LM48560_TEST_CHIP=i2c, a checker with
# LM48560_TEST_WRAPPER), and their helpers: cli_common.sh. Prints a line for
# each failed check and then "N passed, N failed"; the exit status is non-zero
# when a check failed.
# shellcheck disable=SC2059 # the cases' values and rewritten bytes are printf formats too

# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
tools_in "$@"
chip_from_env
# shellcheck source=tests/cli/cli_common.sh
. "$(dirname "$0")/cli_common.sh"

# What a write of shutdown with bit 0 set says on standard error.
SIREN_BIT_WARNING="lm48560: shutdown: bit 0 (the siren) stays as the chip holds it: switch the siren with 'lm48560 signal on' or 'lm48560 signal off'"

# ---- Writing a register -------------------------------------------------------

# Accepted spellings of one value: each writes register 2, prints the value
# and stores it, as "0x" and upper-case hex digits.
for value in 1f 0x1F 0X1f 001f '  1f'; do
    fresh_device
    check "write gain '$value'" 0 '' 'gain\t=0x1F\n' "$LM" write gain "$value"
    expect_regs "write gain '$value': register 2" '00 00 1f 00'
    check "write gain '$value': working copy" 0 '' '0x1F\n' "$NV" get lm48560_gain
done

# The written value is committed: it survives a restart, the chip does not.
fresh_device
check "write gain 1f" 0 '' 'gain\t=0x1F\n' "$LM" write gain 1f
restart
check "write gain 1f, restart: committed copy" 0 '' '0x1F\n' "$NV" get lm48560_gain
check "write gain 1f, restart: register" 0 '' 'gain\t=0x0\n' "$LM" read gain
check "write gain 2 after a restart" 0 '' 'gain\t=0x2\n' "$LM" write gain 2
restart
check "write gain 2, restart: committed copy" 0 '' '0x2\n' "$NV" get lm48560_gain
check "write gain 2, restart: one entry" 0 '' 'lm48560_gain=0x2\n' "$NV" show

# Register 0 is written masked: bits 1 to 3 come from the value, bit 0 (the
# siren's) and bits 4 to 7 stay as the chip holds them. A value with bit 0 set
# is still printed and stored as given, with a warning that the siren is
# switched by "signal". On a fresh device no switch has come since the restart.
#   preset  value  printed and stored  warning  registers after
while read -r preset value shown warned after; do
    fresh_device
    preset_regs "$preset"
    warning=''
    [ "$warned" = no ] || warning=$SIREN_BIT_WARNING
    check "write shutdown $value on $preset" 0 "$warning" "shutdown\\t=$shown\\n" \
        "$LM" write shutdown "$value"
    expect_regs "write shutdown $value on $preset: registers" "$after"
    check "write shutdown $value on $preset: stored" 0 '' "$shown\\n" "$NV" get lm48560_shutdown
done <<'EOF'
\245              0   0x0   no   a1 00 00 00
\000              1   0x1   yes  00 00 00 00
\000              ff  0xFF  yes  0e 00 00 00
\360\001\002\003  5   0x5   yes  f4 01 02 03
\132              a3  0xA3  yes  52 00 00 00
EOF

# After a switch, a write of shutdown leaves the siren as the switch left it,
# in register 0 and in "signal read".
#   switch  value  register 0 after  signal read  warning
while read -r switch value after state warned; do
    fresh_device
    "$LM" signal "$switch" || setup_error "signal $switch failed"
    warning=''
    [ "$warned" = no ] || warning=$SIREN_BIT_WARNING
    what="signal $switch, write shutdown $value"
    check "$what" 0 "$warning" "shutdown\\t=0x$value\\n" "$LM" write shutdown "$value"
    expect_regs "$what: registers" "$after 00 00 00"
    check "$what: signal read" 0 '' "signal status : $state\\n" "$LM" signal read
done <<'EOF'
on   2  03  on   no
on   0  01  on   no
off  1  00  off  yes
off  F  0e  off  yes
EOF

# The other registers take the whole byte, and only their own.
#   name  value  registers after (from a5 a5 a5 a5)
while read -r name value after; do
    fresh_device
    preset_regs '\245\245\245\245'
    check "write $name $value" 0 '' "$name\\t=0x$value\\n" "$LM" write "$name" "$value"
    expect_regs "write $name $value: registers" "$after"
    check "write $name $value: stored" 0 '' "0x$value\\n" "$NV" get "lm48560_$name"
done <<'EOF'
no_clip    3  a5 03 a5 a5
gain       3  a5 a5 03 a5
test_mode  3  a5 a5 a5 03
EOF

# ---- Reading a register -------------------------------------------------------

fresh_device
preset_regs '\021\042\063\104'
check "read shutdown" 0 '' 'shutdown\t=0x11\n' "$LM" read shutdown
check "read no_clip" 0 '' 'no_clip\t=0x22\n' "$LM" read no_clip
check "read gain" 0 '' 'gain\t=0x33\n' "$LM" read gain
check "read test_mode" 0 '' 'test_mode\t=0x44\n' "$LM" read test_mode
expect_regs "reads change no register" '11 22 33 44'
check "reads store nothing" 0 '' '' "$NV" show

# No leading zero; a register the file does not reach reads 0x00.
#   preset registers  printed
while read -r preset shown; do
    fresh_device
    [ "$preset" = none ] || preset_regs "$preset"
    check "read gain from $preset" 0 '' "gain\\t=$shown\\n" "$LM" read gain
done <<'EOF'
\000\000\007  0x7
\000\000\377  0xFF
none          0x0
\377\377      0x0
EOF

# ---- Refusals: nothing written, nothing stored -------------------------------

# refused WHAT STDERR STDOUT ARG...: the tool refuses with exit 1, says why
# on standard error and writes nothing.
refused() {
    f_what=$1
    f_err=$2
    f_out=$3
    shift 3
    fresh_device
    preset_regs '\001\002\003\004'
    check "$f_what" 1 "$f_err" "$f_out" "$LM" "$@"
    expect_regs "$f_what: registers" '01 02 03 04'
    check "$f_what: store" 0 '' '' "$NV" show
}

# An unknown register name: "fail!!" and a line end.
no_register='lm48560: no register "%s": give shutdown, no_clip, gain or test_mode'
for args in 'write volume 10' 'write volume zz' 'write Gain 1f' 'read volume'; do
    # shellcheck disable=SC2086 # the arguments' words
    set -- $args
    # shellcheck disable=SC2059 # the pattern's format
    refused "$args" "$(printf "$no_register" "$2")" 'fail!!\n' "$@"
done
refused "read ''" "$(printf "$no_register" '')" 'fail!!\n' read ''

# A value that is not a byte in hex: "fail!!!" without a line end.
not_byte='is not a byte: give 0 to ff in hexadecimal, with or without 0x'
for value in zz 1ff -1 1fzz 0x '' ' ' '1f ' 100 0x100 300; do
    refused "write gain '$value'" "lm48560: \"$value\" $not_byte" 'fail!!!' write gain "$value"
done
refused "write shutdown zz" "lm48560: \"zz\" $not_byte" 'fail!!!' write shutdown zz
# A value is quoted on one line, escaped and cut short.
refused "write gain, a value of two lines" "lm48560: \"1\\\\n2\" $not_byte" 'fail!!!' \
    write gain "$(printf '1\n2')"
refused "write gain, a long value" "lm48560: \"$(printf '%032d' 0 | tr 0 z)\"... $not_byte" \
    'fail!!!' write gain "$(printf '%040d' 0 | tr 0 z)"

# ---- Platform failures -------------------------------------------------------

# Registers that cannot be reached: a message on standard error, status 1.
# The simulated chip's register file is a folder; on a bus, no chip answers
# at the address (no_chip).
# The message names the register file, or the bus node and the address.
fresh_device
if [ "$CHIP" = i2c ]; then
    unreachable="nothing answers at 0x* on $LM48560_I2C_BUS (* register [0-3]: ?*): check the chip's address (LM48560_I2C_ADDR) with 'i2cdetect -y ?*'"
else
    unreachable='/*/ram/lm48560-regs[: ]?*'
fi
check "write gain, chip unreachable" 1 "lm48560: cannot write register gain: $unreachable" '' \
    no_chip "$LM" write gain 1f
check "write shutdown, chip unreachable" 1 "$SIREN_BIT_WARNING
lm48560: cannot write register shutdown: $unreachable" '' no_chip "$LM" write shutdown 1
check "read gain, chip unreachable" 1 "lm48560: cannot read register gain: $unreachable" '' \
    no_chip "$LM" read gain
check "chip unreachable: nothing stored" 0 '' '' "$NV" show
# status reports each register it cannot read and still prints the rest.
check "status, chip unreachable" 1 "lm48560: cannot read register shutdown: ?*
lm48560: cannot read register no_clip: ?*
lm48560: cannot read register gain: ?*
lm48560: cannot read register test_mode: ?*" "$status_rest" no_chip "$LM" status

# No flash folder can be made: the tool fails before it does anything.
fresh_device
rm -rf "$FLASH"
printf x >"$FLASH"
check "write gain, flash is a file" 1 'lm48560: ?*' '*' "$LM" write gain 1f

# The simulated device: no folder can be found for it (no LM48560_SIM_DIR,
# XDG_STATE_HOME or HOME), which no command takes for an empty device; and a
# register file longer than the registers, which is no store file.
if [ "$CHIP" = sim ]; then
    no_home() {
        env -u LM48560_SIM_DIR -u XDG_STATE_HOME -u HOME "$@"
    }
    no_folder='no folder for the simulated device could be found: LM48560_SIM_DIR is unset or empty, and neither XDG_STATE_HOME nor HOME is an absolute path'
    check "read gain, no folder for the device" 1 \
        "lm48560: *gain: $no_folder" '' no_home "$LM" read gain
    check "write gain, no folder for the device" 1 \
        "lm48560: *gain: $no_folder" '' no_home "$LM" write gain 1f
    check "signal off, no folder for the device" 1 \
        "lm48560: signal off: *: $no_folder" '' no_home "$LM" signal off
    check "nvram get, no folder for the device" 1 "nvram: cannot read k: $no_folder" '' \
        no_home "$NV" get k
    check "nvram set, no folder for the device" 1 "nvram: cannot set k: $no_folder" '' \
        no_home "$NV" set k=v
    fresh_device
    preset_regs '\001\002\003\004\005'
    check "read gain, register file too long" 1 \
        'lm48560: cannot read register gain: /*/ram/lm48560-regs: the register file is damaged: 5 bytes, more than the 4 registers' \
        '' "$LM" read gain
fi

# The commit fails (its temporary file cannot be made): the register is
# written and the working copy holds the value, the committed copy does not.
fresh_device
mkdir -p "$FLASH/.nvram.tmp"
check "write gain, commit fails" 1 '*lm48560: ?*' 'gain\t=0x1F\n' "$LM" write gain 1f
expect_regs "commit fails: registers" '00 00 1f 00'
check "commit fails: working copy" 0 '' '0x1F\n' "$NV" get lm48560_gain
restart
check "commit fails: committed copy" 1 '' '' "$NV" get lm48560_gain

# No nvram command to commit with: neither beside the tool nor on PATH.
fresh_device
mkdir "$TOP/alone"
cp "$BINDIR/lm48560" "$TOP/alone/lm48560"
no_nvram() {
    PATH=$TOP/alone $WRAP "$TOP/alone/lm48560" "$@"
}
check "write gain, no nvram command" 1 '*nvram commit*' '*' no_nvram write gain 1f
restart
check "no nvram command: nothing committed" 1 '' '' "$NV" get lm48560_gain

# The store is full: the register is written, the value cannot be stored.
fresh_device
check "fill the store" 0 '' '' "$NV" set "k=x$(printf '%65520s' '')"
check "write gain, store full" 1 'lm48560: ?*' 'gain\t=0x1F\n' "$LM" write gain 1f
expect_regs "store full: registers" '00 00 1f 00'
check "store full: not stored" 1 '' '' "$NV" get lm48560_gain

finish
