# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# What the command-line suites (cli_*_test.sh) share: the built lm48560 and
# nvram as a user runs them, each case on a simulated device of its own (a
# folder named by LM48560_SIM_DIR, with ram/ and flash/). Each suite sources
# the harness, takes its arguments and the chip, then this file, beside it:
#
#   . "$(dirname "$0")/../harness.sh"
#   tools_in "$@"
#   chip_from_env
#   . "$(dirname "$0")/cli_common.sh"
#
# and runs as "sh SUITE BINDIR", BINDIR holding lm48560 and nvram. Plain POSIX
# sh (the suites also run under busybox sh on the device image), with the
# harness beside the suites' folders (../harness.sh); besides the shell they
# need printf, od, cmp, mktemp, mkdir, rm, cat, tr, date, sleep, cp and flock
# for one case each (without flock, a held store lock is skipped; without
# coreutils' env --default-signal, SIGINT to the siren; under CI either fails
# instead: the harness's skips_fail), and wc under a wrapper.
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

case $LM in
*%* | *\\*)
    # The expected texts are printf formats that hold this path.
    setup_error "the folder name may hold no '%' or '\\': $BINDIR"
    ;;
esac

# ---- Helpers ----------------------------------------------------------------

# rewrite FILE AT keep|flip|drop [MASK]: rewrites FILE with its byte number AT
# (from 0, or "last") kept, with the bits of MASK flipped (1: its low bit), or
# dropped. The last byte of a committed copy is its copy's last, not its
# file's (the rest of the file is room that no reader looks at).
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
        printf "$(printf '\\%03o' $((w_byte ^ ${4:-1})))" |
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

# shellcheck disable=SC2034 # for the suites that source it
USAGE=$(usage_of "$LM")

# What status prints after the chip's part on a device with no switch since
# the restart and no duration.
# shellcheck disable=SC2034 # for the suites that source it
status_rest='siren as recorded : none (no switch since the restart)\nsignal status : off\nDuration is 0\n'

# The wrapper, when there is one: from here on $LM and $NV are its scripts,
# which run the tools as BINDIR/lm48560 and BINDIR/nvram, the names the
# expected texts hold. WRAP is for the runs that name the tools otherwise.
WRAP=''
if [ -n "${LM48560_TEST_WRAPPER:-}" ]; then
    # shellcheck disable=SC2086 # the wrapper's words
    set -- $LM48560_TEST_WRAPPER
    if ! w_first=$(command -v "$1"); then
        echo "$SUITE: LM48560_TEST_WRAPPER: no command $1" >&2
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
        echo "$SUITE: LM48560_TEST_WRAP_EVERY is no positive number: $CLI_TEST_EVERY" >&2
        exit 2
        ;;
    esac
    # The count is the count file's size: each run appends a byte, which
    # runs started at once (the concurrent sets of cli_nvram_test.sh) can do
    # without tearing what another reads, as reading and rewriting a number
    # would.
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
    # shellcheck disable=SC2034 # for the suites that source it
    NV=$TOP/wrap/nvram
fi
