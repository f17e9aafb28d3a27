#!/bin/sh
# SPDX-License-Identifier: MIT
# The built lm48560 and nvram as a user runs them, each case on a simulated
# device of its own (a folder named by LM48560_SIM_DIR, with ram/ and flash/).
#
#   sh cli_test.sh BINDIR
#
# BINDIR holds lm48560 and nvram. Plain POSIX sh (it also runs under busybox
# sh on the device image), with the harness beside the suites' folders
# (../harness.sh); besides the shell it needs printf, od, cmp, mktemp, mkdir,
# rm, cat, tr, date, sleep, cp and flock for one case each (without flock, a
# held store lock is skipped; without coreutils' env --default-signal, SIGINT
# to the siren; under CI either fails instead: the harness's skips_fail), and
# wc under a wrapper. Prints a line for each failed check and then "N passed,
# N failed"; the exit status is non-zero when a check failed.
#
# On a device (the device build, run as root), LM48560_TEST_CHIP=i2c runs the
# same cases on the real chip and store: each case clears the store's folders
# and sets the chip's four registers to 0x00 (their power-up state), and the
# registers are preset and read with i2c-tools' i2cset and i2cget. The
# settings (the bus, the address, the store's folders, an address without a
# chip, the i2c-tools commands) are the harness's: see use_chip there.
# Everything on that bus address and in those folders is overwritten.
#
# LM48560_TEST_WRAPPER gives words to put before each run of lm48560 and
# nvram, to run them under a checker such as valgrind (its first word is looked
# up on PATH once, at the start). The tools then run through two small scripts
# in the test's temporary folder, while each still sees its own path as its
# name. A run that the tool itself starts ("nvram commit") is the wrapper's to
# follow. LM48560_TEST_WRAP_EVERY=N wraps only every Nth run (1, the N+1st,
# ...) of the suite, for a wrapper too slow for all of them.
#
# The harness's check takes expected texts as printf formats (tabs, bytes and
# missing line ends stay exact), and stderr expectations as case patterns.
# shellcheck disable=SC2059 # the cases' values and rewritten bytes are printf formats too

# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
tools_in "$@"
chip_from_env
case $LM in
*%* | *\\*)
    # The expected texts are printf formats that hold this path.
    setup_error "the folder name may hold no '%' or '\\': $BINDIR"
    ;;
esac

# ---- Helpers ----------------------------------------------------------------

# rewrite FILE AT keep|flip|drop: rewrites FILE with its byte number AT (from
# 0, or "last") kept, with its low bit flipped, or dropped. The last byte of
# a committed copy is its copy's last, not its file's (the rest of the file
# is room that no reader looks at).
rewrite() {
    w_at=$2
    if [ "$w_at" = last ] && [ "$(head -c 4 "$1")" = NVR2 ]; then
        w_length=$(od -An -v -tu1 -j 4 -N 4 "$1" |
            awk '{ print $1 + 256 * ($2 + 256 * ($3 + 256 * $4)) }')
        w_at=$((16 + w_length - 1))
    elif [ "$w_at" = last ]; then
        w_at=$(($(wc -c <"$1") - 1))
    fi
    case $3 in
    flip)
        w_byte=$(od -An -v -tu1 -j "$w_at" -N 1 "$1")
        # shellcheck disable=SC2059 # the byte's octal escape, made here
        printf "$(printf '\\%03o' $((w_byte ^ 1)))" |
            dd of="$1" bs=1 seek="$w_at" conv=notrunc 2>/dev/null
        ;;
    drop)
        { head -c "$w_at" "$1" && tail -c +$((w_at + 2)) "$1"; } >"$1.new" && mv "$1.new" "$1"
        ;;
    esac
}

# usage_of NAME: the usage text's printf format for the program name NAME.
usage_of() {
    printf 'usage:\\n'
    for u_line in 'signal on/off' 'duration write <value>' 'duration read' 'read shutdown' \
        'write shutdown <value>' 'read no_clip' 'write no_clip <value>' 'read gain' \
        'write gain <value>'; do
        printf '\\t%s %s\\n' "$1" "$u_line"
    done
    printf '\\n'
}

USAGE=$(usage_of "$LM")

# What a write of shutdown with bit 0 set says on standard error.
SIREN_BIT_WARNING="lm48560: shutdown: bit 0 (the siren) stays as the chip holds it: switch the siren with 'lm48560 signal on' or 'lm48560 signal off'"

# The words to put before a tool started in the background that the suite
# sends an ending signal: they give it the default action of SIGHUP, SIGINT and
# SIGTERM, whatever the suite runs with. The tool keeps an ignored signal
# ignored, and the suite may have one: nohup ignores SIGHUP, and a shell
# starts a background job with SIGINT ignored. Empty where env cannot do that
# (busybox): the tool then has the suite's, and SIGINT is not sent.
DEFAULT_SIGNALS=''
if env --default-signal=HUP,INT,TERM true 2>/dev/null; then
    DEFAULT_SIGNALS='env --default-signal=HUP,INT,TERM'
fi

# The wrapper, when there is one: from here on $LM and $NV are its scripts,
# which run the tools as BINDIR/lm48560 and BINDIR/nvram, the names the
# expected texts hold. WRAP is for the runs that name the tools otherwise.
WRAP=''
if [ -n "${LM48560_TEST_WRAPPER:-}" ]; then
    # shellcheck disable=SC2086 # the wrapper's words
    set -- $LM48560_TEST_WRAPPER
    if ! w_first=$(command -v "$1"); then
        echo "cli_test.sh: LM48560_TEST_WRAPPER: no command $1" >&2
        exit 2
    fi
    shift
    WRAP="$w_first $*"
    CLI_TEST_WRAP=$WRAP
    CLI_TEST_BINDIR=$BINDIR
    CLI_TEST_EVERY=${LM48560_TEST_WRAP_EVERY:-1}
    CLI_TEST_COUNT=$TOP/wrap/count
    export CLI_TEST_WRAP CLI_TEST_BINDIR CLI_TEST_EVERY CLI_TEST_COUNT
    case $CLI_TEST_EVERY in
    '' | *[!0-9]* | 0)
        echo "cli_test.sh: LM48560_TEST_WRAP_EVERY is no positive number: $CLI_TEST_EVERY" >&2
        exit 2
        ;;
    esac
    # The count is the count file's size: each run appends a byte, which
    # runs started at once (the concurrent sets below) can do without tearing
    # what another reads, as reading and rewriting a number would.
    mkdir "$TOP/wrap" && : >"$CLI_TEST_COUNT" || exit 2
    for w_tool in lm48560 nvram; do
        # shellcheck disable=SC2016 # lines of the wrapper script, expanded when it runs
        printf '%s\n' '#!/bin/sh' \
            'printf . >>"$CLI_TEST_COUNT" || exit 2' \
            'n=$(wc -c <"$CLI_TEST_COUNT") || exit 2' \
            'if [ $(((n - 1) % CLI_TEST_EVERY)) -ne 0 ]; then' \
            "    exec \"\$CLI_TEST_BINDIR/$w_tool\" \"\$@\"" \
            'fi' \
            "exec \$CLI_TEST_WRAP \"\$CLI_TEST_BINDIR/$w_tool\" \"\$@\"" >"$TOP/wrap/$w_tool" &&
            chmod +x "$TOP/wrap/$w_tool" || exit 2
    done
    LM=$TOP/wrap/lm48560
    NV=$TOP/wrap/nvram
fi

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
status_rest='siren as recorded : none (no switch since the restart)\nsignal status : off\nDuration is 0\n'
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

# ---- The nvram command -------------------------------------------------------

fresh_device
check "nvram show, empty store" 0 '' '' "$NV" show
check "nvram get, no such key" 1 '' '' "$NV" get missing
check "nvram set" 0 '' '' "$NV" set k=v
check "nvram get" 0 '' 'v\n' "$NV" get k
check "nvram set again" 0 '' '' "$NV" set k=w
check "nvram get, value replaced" 0 '' 'w\n' "$NV" get k
check "nvram set, empty value" 0 '' '' "$NV" set e=
check "nvram get, empty value" 0 '' '\n' "$NV" get e
check "nvram unset" 0 '' '' "$NV" unset k
check "nvram get after unset" 1 '' '' "$NV" get k
check "nvram unset, no such key" 0 '' '' "$NV" unset k
check "nvram show, one key" 0 '' 'e=\n' "$NV" show

fresh_device
"$NV" set a=1 && "$NV" set b=2
"$NV" show >"$TOP/show"
printf 'a=1\nb=2\n' >"$TOP/ab"
printf 'b=2\na=1\n' >"$TOP/ba"
if cmp -s "$TOP/show" "$TOP/ab" || cmp -s "$TOP/show" "$TOP/ba"; then
    pass
else
    fail "nvram show, two keys" "stdout $(bytes "$TOP/show"), expected a=1 and b=2 lines"
fi

# Values come back byte for byte.
#   printf format of the value
while IFS= read -r value; do
    fresh_device
    check "nvram set '$value'" 0 '' '' "$NV" set "k=$(printf "$value.")"
    check "nvram get '$value'" 0 '' "$value.\\n" "$NV" get k
done <<'EOF'
a=b c
\040\040leading and trailing spaces\040\040
line 1\nline 2
ends in a line end\n
\303\251t\303\251 \377\001
\t%%s\\
EOF

# Keys that are refused store nothing.
#   verb  printf format of the argument
while read -r verb shown; do
    fresh_device
    arg=$(printf "$shown.")
    arg=${arg%.}
    check "nvram $verb '$shown'" '!0' 'nvram: ?*' '' "$NV" "$verb" "$arg"
    check "nvram $verb '$shown': nothing stored" 0 '' '' "$NV" show
done <<'EOF'
set    =v
set    a\nb=v
set    kv
get
get    a=b
unset
EOF

# nvram without a verb it knows, or with the wrong arguments: the reason, then
# the usage line, on standard error.
nv_usage='usage: nvram get KEY | set KEY=VALUE | unset KEY | show | commit | revert'
nv_verbs='get, set, unset, show, commit, revert, --version or -h'
while IFS='|' read -r what reason args; do
    # shellcheck disable=SC2086 # the arguments' words
    check "nvram $what" 2 "nvram: $reason
$nv_usage" '' "$NV" $args
done <<EOF
(no verb)|no verb: give $nv_verbs|
frob|no verb "frob": give $nv_verbs|frob
get a b|get takes one KEY, not 2 arguments|get a b
set|set takes one KEY=VALUE, not 0 arguments|set
set kv|set needs KEY=VALUE, not "kv"|set kv
show x|show takes no arguments, not 1 argument|show x
-h extra|-h takes no arguments, not 1 argument|-h extra
EOF
# Asked for, the help goes to standard output and is no failure.
for flag in -h --help; do
    check "nvram $flag" 0 '' '*' "$NV" "$flag"
    nv_help=$(cat "$TOP/check.out")
    for word in "$nv_usage" 'get KEY' 'set KEY=VALUE' 'unset KEY' 'show ' 'commit ' 'revert ' \
        '--version' 'Exit status: 0 done'; do
        case $nv_help in
        *"$word"*) pass ;;
        *) fail "nvram $flag: help names '$word'" ;;
        esac
    done
done
check "nvram get (no key)" '!0' '?*' '' "$NV" get

# The size limit: a whole store file (12 bytes of header, then KEY NUL VALUE
# NUL for each key) is at most 65536 bytes.
fresh_device
check "store of exactly 65536 bytes" 0 '' '' "$NV" set "k=x$(printf '%65520s' '')"
check "store of 65536 bytes reads back" 0 '' 'x%65520s\n' "$NV" get k
check "store of 65537 bytes" '!0' 'nvram: ?*' '' "$NV" set "k=xy$(printf '%65520s' '')"
check "another key past the limit" '!0' 'nvram: ?*' '' "$NV" set j=1
big=0123456789
while [ ${#big} -lt 70000 ]; do
    big=$big$big
done
check "a value of ${#big} bytes" '!0' 'nvram: ?*' '' "$NV" set "k=$big"
check "refused sets keep the old value" 0 '' 'x%65520s\n' "$NV" get k
check "refused sets add no key" 1 '' '' "$NV" get j

# The committed copy is what a restart keeps.
fresh_device
"$NV" set a=1 && "$NV" set gone=1
check "nvram commit" 0 '' '' "$NV" commit
"$NV" set b=2 && "$NV" unset gone
restart
check "restart keeps a committed key" 0 '' '1\n' "$NV" get a
check "restart loses an uncommitted key" 1 '' '' "$NV" get b
check "restart loses an uncommitted unset" 0 '' '1\n' "$NV" get gone
"$NV" unset gone && "$NV" commit
restart
check "a committed unset" 1 '' '' "$NV" get gone
check "commit after a restart, nothing set" 0 '' '' "$NV" commit
check "commit after a restart keeps the store" 0 '' '1\n' "$NV" get a

# Processes setting keys at once lose none of them. Each set's exit status and
# messages are kept, to tell a set that failed from one that was lost.
fresh_device
mkdir "$TOP/sets" || exit 2
n=1
while [ "$n" -le 20 ]; do
    {
        "$NV" set "k$n=$n" >"$TOP/sets/$n" 2>&1
        echo "exit $?" >>"$TOP/sets/$n"
    } &
    n=$((n + 1))
done
wait
lost=''
n=1
while [ "$n" -le 20 ]; do
    if ! got=$("$NV" get "k$n" 2>&1) || [ "$got" != "$n" ]; then
        lost="$lost k$n (set: $(tr '\n' ' ' <"$TOP/sets/$n")get: $got)"
    fi
    n=$((n + 1))
done
rm -rf "$TOP/sets"
if [ -z "$lost" ]; then
    pass
else
    fail "20 nvram set at once" "lost:$lost"
fi

# A change waits for the store's lock while another process holds it (a
# commit on a slow flash), for 10 s at the most: past that the holder is
# stopped or stuck, and the change gives up, naming the lock file, with the
# store as it was. The holder takes the lock on its descriptor 9 and becomes
# a sleep, so that killing it lets the lock go. Whole seconds by the clock.
if command -v flock >/dev/null 2>&1; then
    # hold_lock SECONDS: a process in the background (HOLDER) holds the
    # store's lock for SECONDS, from before this returns.
    hold_lock() {
        (flock 9 && exec sleep "$1") 9>>"$RAM/.lock" &
        HOLDER=$!
        l_tries=0
        while [ "$l_tries" -lt 100 ] && flock -n "$RAM/.lock" true; do
            sleep 0.1
            l_tries=$((l_tries + 1))
        done
    }

    fresh_device
    "$NV" set k=old
    hold_lock 60
    started=$(date +%s)
    check "store's lock held 60 s: nvram set" 1 \
        "nvram: cannot set k: $RAM/.lock: cannot lock the store: another process has held its lock for 10 s (stopped or stuck?)" \
        '' "$NV" set k=new
    took=$(($(date +%s) - started))
    kill "$HOLDER" 2>/dev/null
    wait "$HOLDER" 2>/dev/null
    if [ "$took" -ge 9 ] && [ "$took" -le 20 ]; then
        pass
    else
        fail "store's lock held 60 s: nvram set gives up after 10 s" "took ${took}s"
    fi
    check "store's lock held 60 s: k as it was" 0 '' 'old\n' "$NV" get k

    fresh_device
    "$NV" set k=old
    hold_lock 2
    started=$(date +%s)
    check "store's lock held 2 s: nvram set" 0 '' '' "$NV" set k=new
    took=$(($(date +%s) - started))
    wait "$HOLDER"
    if [ "$took" -ge 1 ]; then
        pass
    else
        fail "store's lock held 2 s: nvram set waits for it" "took ${took}s"
    fi
    check "store's lock held 2 s: k set" 0 '' 'new\n' "$NV" get k
else
    skip_missing "a held store lock: flock is needed"
fi

# ---- A damaged store -----------------------------------------------------------

# A damaged working copy, and a damaged committed store with no sound copy
# (both copies, or the single-file layout's): exit status 3 for nvram, 1 for
# lm48560, and nothing read as "no value". A store holding k=v: the working
# copy "NVR1", length 4, checksum, "k" NUL "v" NUL; a copy "NVR2", length 4,
# checksum, generation, "k" NUL "v" NUL. "both" damages nvram.0 and nvram.1
# (two commits), "single" the single-file layout's flash/nvram.
#   level    byte  change
while read -r level at change; do
    fresh_device
    "$NV" set k=v
    case $level in
    working) files=$RAM/nvram ;;
    both)
        "$NV" commit && "$NV" set k=v2 && "$NV" commit && restart
        files="$FLASH/nvram.0 $FLASH/nvram.1"
        ;;
    single)
        mkdir -p "$FLASH" && cp "$RAM/nvram" "$FLASH/nvram" && restart
        files=$FLASH/nvram
        ;;
    esac
    for file in $files; do
        rewrite "$file" "$at" "$change"
        cp "$file" "$file.before"
    done
    what="$level store, byte $at: $change"
    if [ "$change" = keep ]; then
        check "$what" 0 '' 'v\n' "$NV" get k
        continue
    fi
    check "$what: nvram get" 3 '*damage*' '' "$NV" get k
    check "$what: nvram show" 3 '*damage*' '' "$NV" show
    check "$what: nvram set" 3 '*damage*' '' "$NV" set j=1
    check "$what: nvram commit" 3 '*damage*' '' "$NV" commit
    check "$what: write gain" 1 'lm48560: *damage*' '*' "$LM" write gain 1f
    check "$what: still damaged" 3 '*damage*' '' "$NV" get k
    for file in $files; do
        assert "$what: ${file##*/} is as it was" cmp -s "$file" "$file.before"
    done
done <<'EOF'
single   0     keep
single   0     flip
single   4     flip
single   8     flip
single   14    flip
single   last  drop
both     0     flip
both     8     flip
both     12    flip
both     last  flip
working  14    flip
EOF

# The texts, and the way back: revert starts again from the committed copy,
# or sets every damaged committed file aside, under a name never taken
# before, and starts the store empty.
fresh_device
"$NV" set k=1 && "$NV" commit && "$NV" set k=2 && "$NV" commit
rewrite "$RAM/nvram" 14 flip
check "damaged working copy: the text" 3 \
    "nvram: cannot read k: the NVRAM store file $RAM/nvram is damaged ('nvram revert' starts again from the committed copy)" \
    '' "$NV" get k
check "damaged working copy: revert" 0 '' '' "$NV" revert
check "damaged working copy: reverted" 0 '' '2\n' "$NV" get k
for round in 1 2; do
    suffix=.damaged
    [ "$round" -eq 1 ] || suffix=.damaged.$round
    rewrite "$FLASH/nvram.0" 4 flip
    rewrite "$FLASH/nvram.1" 4 flip
    check "both copies damaged, round $round: the text" 3 \
        "nvram: cannot read k: the NVRAM store's committed copies $FLASH/nvram.0 and $FLASH/nvram.1 are damaged ('nvram revert' sets them aside and starts the store empty)" \
        '' "$NV" get k
    check "both copies damaged, round $round: revert" 0 \
        "nvram: no committed copy was sound: set aside $FLASH/nvram.0 as nvram.0$suffix, $FLASH/nvram.1 as nvram.1$suffix; the store starts empty" \
        '' "$NV" revert
    check "both copies damaged, round $round: empty" 0 '' '' "$NV" show
    assert "both copies damaged, round $round: set aside" \
        test -f "$FLASH/nvram.0$suffix" -a -f "$FLASH/nvram.1$suffix"
    [ "$round" -eq 2 ] || cp "$FLASH/nvram.0.damaged" "$TOP/aside"
    check "both copies damaged, round $round: the store is usable" 0 '' '' \
        sh -c '"$1" set k=1 && "$1" commit && "$1" set k=2 && "$1" commit' sh "$NV"
    restart
done
assert "a file set aside is never written over" cmp -s "$FLASH/nvram.0.damaged" "$TOP/aside"
fresh_device
"$NV" set k=v
mkdir -p "$FLASH" && cp "$RAM/nvram" "$FLASH/nvram" && restart
rewrite "$FLASH/nvram" 8 flip
check "damaged single-file copy: revert" 0 \
    "nvram: no committed copy was sound: set aside $FLASH/nvram as nvram.damaged; the store starts empty" \
    '' "$NV" revert
check "damaged single-file copy: then empty and usable" 0 '' '' \
    sh -c '"$1" set k=w && "$1" commit && [ "$("$1" get k)" = w ]' sh "$NV"

# Bit rot in one committed copy: the store reads the other (the newer copy
# damaged: the last commit is lost), and the next commit, even with nothing
# new, rewrites the damaged copy. A read takes both headers and the newer
# copy's payload only: it warns, naming both files, when the copy it would
# have read is damaged or a header is; damage past the older copy's header
# is found by the commit, which checks the copy it would leave as it is.
# nvram.0 holds k=1 (generation 1), nvram.1 k=22 (generation 2).
#   copy  byte  change  value read  warns
while read -r copy at change value warns; do
    fresh_device
    "$NV" set k=1 && "$NV" commit && "$NV" set k=22 && "$NV" commit && restart
    other=$((1 - copy))
    case $change in
    empty) : >"$FLASH/nvram.$copy" ;;
    *) rewrite "$FLASH/nvram.$copy" "$at" "$change" ;;
    esac
    what="nvram.$copy, byte $at: $change"
    warning="nvram: warning: the NVRAM store's committed copy $FLASH/nvram.$copy is damaged: read $FLASH/nvram.$other instead (the last commit may be lost; the next commit rewrites the damaged copy)"
    [ "$warns" = yes ] || warning=''
    check "$what: nvram get" 0 "$warning" "$value\\n" "$NV" get k
    check "$what: lm48560 warns too" 0 "${warning:+lm48560: warning: ${warning#nvram: warning: }}" '*' \
        "$LM" signal read
    check "$what: nvram commit" 0 "$warning" '' "$NV" commit
    assert "$what: the damaged copy file is rewritten whole" \
        [ "$(wc -c <"$FLASH/nvram.$copy")" -eq 65540 ]
    check "$what: then both copies are sound" 0 '' "$value\\n" "$NV" get k
    check "$what: and a change commits" 0 '' '' sh -c '"$1" set k=3 && "$1" commit' sh "$NV"
    restart
    check "$what: after a restart" 0 '' '3\n' "$NV" get k
done <<'EOF'
1     0     flip   1   yes
1     4     flip   1   yes
1     8     flip   1   yes
1     12    flip   1   yes
1     16    flip   1   yes
1     last  flip   1   yes
1     -     empty  1   yes
0     0     flip   22  yes
0     4     flip   22  no
0     8     flip   22  no
0     12    flip   22  no
0     16    flip   22  no
0     last  flip   22  no
0     -     empty  22  yes
EOF

# The single-file layout (flash/nvram, with the working copy's format) reads
# as it is, and the first commit, with a working copy or without, moves it to
# nvram.0 and removes it.
for working in no yes; do
    fresh_device
    "$NV" set k=v
    mkdir -p "$FLASH" && cp "$RAM/nvram" "$FLASH/nvram" && restart
    check "single-file layout: read" 0 '' 'v\n' "$NV" get k
    [ "$working" = no ] || "$NV" set j=w
    check "single-file layout, working copy $working: commit" 0 '' '' "$NV" commit
    assert "single-file layout, working copy $working: moved" \
        test -f "$FLASH/nvram.0" -a ! -e "$FLASH/nvram"
    restart
    check "single-file layout, working copy $working: after a restart" 0 '' 'v\n' "$NV" get k
done

# A kernel's EUCLEAN (a file system that needs repair) is a failure of the
# call, exit status 1 with the file, not a damaged store.
if command -v strace >/dev/null 2>&1 && strace -f -o /dev/null true 2>/dev/null; then
    # Both copies there: the commit writes nvram.0 in place.
    for call in pwrite64:write fdatasync:flush; do
        fresh_device
        "$NV" set k=1 && "$NV" commit && "$NV" set k=2 && "$NV" commit && "$NV" set k=3
        check "commit, ${call%:*} fails with EUCLEAN" 1 \
            "nvram: cannot commit: $FLASH/nvram.0: cannot ${call#*:}: Structure needs cleaning" '' \
            strace -f -qq -o /dev/null -e trace="${call%:*}" -e inject="${call%:*}:error=EUCLEAN" \
            "$BINDIR/nvram" commit
    done
    "$NV" commit && restart
    check "get, reading a copy fails with EUCLEAN" 1 \
        "nvram: cannot read k: $FLASH/nvram.0: cannot read: Structure needs cleaning" '' \
        strace -f -qq -o /dev/null -P "$FLASH/nvram.0" -e trace=pread64 -e inject=pread64:error=EUCLEAN \
        "$BINDIR/nvram" get k
else
    skip_missing "EUCLEAN from the kernel: strace is missing or cannot trace here"
fi

# ---- Store files and folders that are not the store's own -----------------------

# A symbolic link in place of a store file is never followed (the file it
# points to stays as it was), and a FIFO, a device or a folder is refused at
# once (never waited on). Each case: a store with two commits and a change,
# then the thing in place of FILE, then "nvram set" and "nvram commit", each
# with its exit status, and the file that the failure names.
#   file             thing    set  commit  failing file
[ "$CHIP" = sim ] && while read -r file thing set_status commit_status failing; do
    fresh_device
    "$NV" set k=1 && "$NV" commit && "$NV" set k=2 && "$NV" commit && "$NV" set k=3
    target=$TOP/outside
    printf 'outside\n' >"$target"
    rm -rf "${LM48560_SIM_DIR:?}/$file"
    case $thing in
    link) ln -s "$target" "$LM48560_SIM_DIR/$file" ;;
    fifo) mkfifo "$LM48560_SIM_DIR/$file" ;;
    folder) mkdir "$LM48560_SIM_DIR/$file" ;;
    esac
    case $thing in
    link) text="$LM48560_SIM_DIR/$failing is a symbolic link: the store does not follow links" ;;
    *) text="$LM48560_SIM_DIR/$failing is not a regular file: the store refuses it" ;;
    esac
    what="$thing at $file"
    if [ "$set_status" -eq 0 ]; then
        check "$what: nvram set" 0 '' '' timeout 10 "$BINDIR/nvram" set k=4
    else
        check "$what: nvram set" 1 "nvram: cannot set k: $text" '' timeout 10 "$BINDIR/nvram" set k=4
    fi
    if [ "$commit_status" -eq 0 ]; then
        check "$what: nvram commit" 0 '' '' timeout 10 "$BINDIR/nvram" commit
    else
        check "$what: nvram commit" 1 "nvram: cannot commit: $text" '' \
            timeout 10 "$BINDIR/nvram" commit
    fi
    assert "$what: the file outside is as it was" [ "$(cat "$target")" = outside ]
done <<'EOF'
ram/nvram        link    1  1  ram/nvram
ram/.nvram.tmp   link    0  0  -
ram/.lock        link    1  1  ram/.lock
flash/nvram.0    link    0  1  flash/nvram.0
flash/nvram.1    link    0  1  flash/nvram.1
ram/nvram        fifo    1  1  ram/nvram
flash/nvram.0    fifo    0  1  flash/nvram.0
ram/.lock        fifo    1  1  ram/.lock
flash/nvram.1    folder  0  1  flash/nvram.1
EOF

# A folder of the store (or the simulated device's own) that another user
# owns or may write to, or that is a symbolic link, is refused by nvram and
# lm48560 alike (on the host the simulated chip lives in the ram folder).
if [ "$CHIP" = sim ]; then
    #   folder  change
    while read -r folder change; do
        fresh_device
        "$NV" set k=v
        dir=$LM48560_SIM_DIR${folder#.}
        case $change in
        nobody)
            if [ "$(id -u)" -ne 0 ]; then
                skip "$folder of another user: only root can give it away"
                continue
            fi
            chown nobody "$dir"
            text="$dir: the folder belongs to user $(id -u nobody), not to user 0 who runs this"
            ;;
        link)
            mv "$dir" "$dir.real"
            ln -s "$dir.real" "$dir"
            text="$dir is a symbolic link: the folder must be a real one"
            ;;
        *)
            chmod "$change" "$dir"
            text="$dir: the folder can be written by others than its owner (mode $change): chmod go-w"
            ;;
        esac
        what="$folder, $change"
        check "$what: nvram get" 1 "nvram: cannot read k: $text" '' "$NV" get k
        check "$what: nvram commit" 1 "nvram: cannot commit: $text" '' "$NV" commit
        check "$what: lm48560 signal off" 1 "lm48560: signal off: *$text*" '' "$LM" signal off
        check "$what: lm48560 read gain" 1 "lm48560: *$text*" '' "$LM" read gain
    done <<'EOF'
/ram    nobody
/flash  nobody
.       nobody
/ram    0777
/flash  0770
.       0777
/ram    link
EOF
    # Another user's folder that the user who runs the tools cannot even
    # look into: the ownership is the cause given, not the failed mkdir.
    if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1; then
        fresh_device
        "$NV" set k=v
        chmod 0711 "$TOP"
        text="$LM48560_SIM_DIR: the folder belongs to user 0, not to user $(id -u nobody) who runs this"
        # The tools themselves: a wrapper's files are root's, out of nobody's reach.
        as_nobody() {
            setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$@"
        }
        check "root's 0700 folder, as nobody: nvram get" 1 "nvram: cannot read k: $text" '' \
            as_nobody "$BINDIR/nvram" get k
        check "root's 0700 folder, as nobody: lm48560 read gain" 1 "lm48560: *$text*" '' \
            as_nobody "$BINDIR/lm48560" read gain
        chmod 0700 "$TOP"
    elif [ "$(id -u)" -eq 0 ]; then
        skip_missing "root's folder as another user: setpriv is needed"
    else
        skip "root's folder as another user: needs root"
    fi
fi

# ---- The siren ---------------------------------------------------------------

# Switching on without a duration, or with "0": returns at once with bit 0 of
# register 0 set (the other bits kept) and the state stored as "on".
for duration in none 0; do
    fresh_device
    preset_regs '\244'
    [ "$duration" = none ] || "$NV" set siren_duration="$duration"
    check "signal on, duration $duration" 0 '' '' "$LM" signal on
    expect_regs "signal on, duration $duration: registers" 'a5 00 00 00'
    check "signal on, duration $duration: read" 0 '' 'signal status : on\n' "$LM" signal read
done
fresh_device
check "signal 1" 0 '' '' "$LM" signal 1
expect_regs "signal 1: registers" '01 00 00 00'
check "signal 1: stored" 0 '' 'on\n' "$NV" get siren_signal

# Switching off clears register 0, whatever it held.
for word in off 0; do
    fresh_device
    preset_regs '\377\001'
    check "signal $word" 0 '' '' "$LM" signal "$word"
    expect_regs "signal $word: registers" '00 01 00 00'
    check "signal $word: read" 0 '' 'signal status : off\n' "$LM" signal read
done
fresh_device
check "signal read, no stored state" 0 '' 'signal status : off\n' "$LM" signal read

# A timed switch-off: on for the stored seconds, then off. With a stored 2 the
# run takes at least two seconds by the clock, without the wait at most one.
fresh_device
check "duration write 2" 0 '' '' "$LM" duration write 2
started=$(date +%s)
check "signal on, duration 2" 0 '' '' "$LM" signal on
took=$(($(date +%s) - started))
if [ "$took" -ge 2 ] && [ "$took" -le 10 ]; then
    pass
else
    fail "signal on, duration 2" "took ${took}s"
fi
expect_regs "signal on, duration 2: registers" '00 00 00 00'
check "signal on, duration 2: read" 0 '' 'signal status : off\n' "$LM" signal read

# A stored duration set by another program that is no positive number
# switches the siren off again at once.
for duration in abc '' -5 00 -99999999999999999999; do
    fresh_device
    "$NV" set siren_duration="$duration"
    started=$(date +%s)
    check "signal on, stored duration '$duration'" 0 '' '' "$LM" signal on
    took=$(($(date +%s) - started))
    # Whole seconds, and a checker or a loaded machine is slow to start: a
    # wait of 5 s (-5 read without its sign) or more must not pass.
    if [ "$took" -le 3 ]; then
        pass
    else
        fail "signal on, stored duration '$duration'" "took ${took}s"
    fi
    expect_regs "signal on, stored duration '$duration': registers" '00 00 00 00'
    check "signal on, stored duration '$duration': read" 0 '' 'signal status : off\n' \
        "$LM" signal read
done

# An ending signal (SIGTERM, SIGINT, SIGHUP) during the wait switches the
# siren off at once; the status is 128 plus the signal's number. SIGINT needs
# DEFAULT_SIGNALS, as a background job starts with it ignored.
ending_signals='TERM:143 HUP:129'
if [ -n "$DEFAULT_SIGNALS" ]; then
    ending_signals="$ending_signals INT:130"
else
    skip_missing "signal on, SIGINT while waiting: env has no --default-signal here"
fi
for sig in $ending_signals; do
    fresh_device
    preset_regs '\360'
    "$NV" set siren_duration=3600
    # shellcheck disable=SC2086 # DEFAULT_SIGNALS is a command's words, or none
    $DEFAULT_SIGNALS "$LM" signal on &
    pid=$!
    # The ending signals are blocked before the state is stored as "on": from
    # then on the switch-on owns them. A slow start (a checker, a loaded
    # machine) must not let the signal in before that.
    tries=0
    while [ "$("$BINDIR/nvram" get siren_signal 2>/dev/null)" != on ] && [ "$tries" -lt 300 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    check "signal on, SIG${sig%:*} while waiting: still on" 0 '' 'signal status : on\n' \
        "$LM" signal read
    kill -s "${sig%:*}" "$pid"
    wait "$pid"
    status=$?
    if [ "$status" -eq "${sig#*:}" ]; then
        pass
    else
        fail "signal on, SIG${sig%:*} while waiting" "exit status $status, expected ${sig#*:}"
    fi
    expect_regs "signal on, SIG${sig%:*} while waiting: registers" '00 00 00 00'
    check "signal on, SIG${sig%:*} while waiting: read" 0 '' 'signal status : off\n' \
        "$LM" signal read
done

# A word that is none of the known ones is not understood: usage, status 2,
# nothing switched.
fresh_device
preset_regs '\001'
for word in of blink ON; do
    check "signal $word" 2 "lm48560: signal takes on, off, 1, 0 or read, not \"$word\"" \
        "$USAGE" "$LM" signal "$word"
done
check "signal on extra" 2 \
    'lm48560: signal takes one word: on, off, 1, 0 or read, not 2 arguments' \
    "$USAGE" "$LM" signal on extra
check "duration blink" 2 'lm48560: duration takes write SECONDS or read, not "blink"' \
    "$USAGE" "$LM" duration blink
check "duration write (no value)" 2 \
    "lm48560: duration write takes the seconds to store, as in 'duration write 30'" \
    "$USAGE" "$LM" duration write
expect_regs "words not understood: registers" '01 00 00 00'
check "words not understood: store" 0 '' '' "$NV" show

# Durations: whole seconds, stored and committed, shown whole.
fresh_device
check "duration read, none stored" 0 '' 'Duration is 0\n' "$LM" duration read
check "duration write 3600" 0 '' '' "$LM" duration write 3600
check "duration read" 0 '' 'Duration is 3600\n' "$LM" duration read
check "duration read extra" 0 '' 'Duration is 3600\n' "$LM" duration read extra
restart
check "duration write 3600, restart: committed" 0 '' 'Duration is 3600\n' "$LM" duration read
check "duration write 4294967295" 0 '' '' "$LM" duration write 4294967295
check "duration read 4294967295" 0 '' 'Duration is 4294967295\n' "$LM" duration read
check "duration write 007" 0 '' '' "$LM" duration write 007
check "duration write 007: stored" 0 '' '7\n' "$NV" get siren_duration
check "duration write 00" 0 '' '' "$LM" duration write 00
check "duration write 00: stored" 0 '' '0\n' "$NV" get siren_duration

# Anything else is refused and stores nothing.
for value in 4294967296 99999999999999999999 -1 +5 abc 1.5 5s ' 5' ''; do
    check "duration write '$value'" 1 \
        "lm48560: \"$value\" is not a duration: give whole seconds in decimal, 0 to 4294967295 (0: no switch-off)" \
        'fail!!!' "$LM" duration write "$value"
    check "duration write '$value': kept" 0 '' '0\n' "$NV" get siren_duration
done

# status: one look at the registers, the siren on the chip, as recorded and
# as stored, and the duration.
fresh_device
preset_regs '\000\002\037\001'
check "status, fresh device" 0 '' \
    "shutdown\\t=0x0\nno_clip\\t=0x2\ngain\\t=0x1F\ntest_mode\\t=0x1\nsiren on the chip : off\n$status_rest" \
    "$LM" status
"$LM" duration write 0 && "$LM" signal on || setup_error "signal on failed"
check "status, siren on" 0 '' \
    "shutdown\\t=0x1\nno_clip\\t=0x2\ngain\\t=0x1F\ntest_mode\\t=0x1\nsiren on the chip : on\nsiren as recorded : on\nsignal status : on\nDuration is 0\n" \
    "$LM" status
restart
"$LM" restore >/dev/null 2>&1
check "status after restart and restore" 0 '' \
    "shutdown\\t=0x0\nno_clip\\t=0x0\ngain\\t=0x0\ntest_mode\\t=0x0\nsiren on the chip : off\nsiren as recorded : off (since the restore at start-up)\nsignal status : off\nDuration is 0\n" \
    "$LM" status
# A damaged store: the chip's part is still shown.
fresh_device
"$NV" set k=v
rewrite "$RAM/nvram" 14 flip
check "status, damaged store" 1 "lm48560: cannot read siren_signal: *damage*
lm48560: cannot read siren_duration: *damage*" \
    "shutdown\\t=0x0\nno_clip\\t=0x0\ngain\\t=0x0\ntest_mode\\t=0x0\nsiren on the chip : off\nsiren as recorded : none (no switch since the restart)\n" \
    "$LM" status

# Neither "signal" nor a refused duration commits the store.
fresh_device
"$NV" set marker=1
"$LM" signal on
"$LM" signal off
"$LM" duration write abc >/dev/null 2>&1
restart
check "signal and refused durations commit nothing" 0 '' '' "$NV" show

# A damaged store is reported, not read as "no value".
fresh_device
"$NV" set k=v
rewrite "$RAM/nvram" 14 flip
check "signal read, damaged store" 1 'lm48560: *damage*' '' "$LM" signal read
check "duration read, damaged store" 1 'lm48560: *damage*' '' "$LM" duration read
# The siren sounds all the same: a store is no reason to keep it silent.
check "signal on, damaged store" 1 \
    "lm48560: signal on: the siren sounds and is recorded in $RAM/lm48560.lock, but cannot store siren_signal *: *damage*" \
    '' "$LM" signal on
expect_regs "signal on, damaged store: registers" '01 00 00 00'

# A full store: the siren sounds when asked and stops when told all the same,
# and the failure to record it is reported.
fresh_device
check "fill the store to its limit" 0 '' '' "$NV" set "p=$(pad 65515)"
check "signal on, store full" 1 \
    "lm48560: signal on: the siren sounds and is recorded in $RAM/lm48560.lock, but cannot store siren_signal *: *size limit*" \
    '' "$LM" signal on
expect_regs "signal on, store full: registers" '01 00 00 00'
check "signal off, store full" 1 \
    "lm48560: signal off: the siren is silent and recorded in $RAM/lm48560.lock, but cannot store siren_signal *: *size limit*" \
    '' "$LM" signal off
expect_regs "signal off, store full: registers" '00 00 00 00'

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
