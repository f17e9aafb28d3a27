# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The harness of the shell suites. Every suite under tests/ sources it from
# the folder above its own:
#
#   . "$(dirname "$0")/../harness.sh"
#
# and the benchmark's part in the test guest from beside it (bench/run puts a
# copy there). Plain POSIX sh: it runs under dash, bash and busybox sh (the
# test guest copies it to /tests/harness.sh, beside the suites' folders).
# Besides the shell it needs mktemp, rm, mkdir, cat, cmp, od and, for a chip,
# i2c-tools (and grep and mount to count bus transfers).
#
# The device's helpers (use_chip, fresh_device, the registers, bus transfers
# and store files) are in harness_device.sh beside it, which it sources: a
# copy of the harness takes that file along.
#
# Sourcing it sets:
#   SUITE    the script's file name, for messages
#   TOP      a scratch folder of the suite's own, removed when the suite
#            exits; SIGINT and SIGTERM end the suite (status 130 and 143)
#            and so remove it too
#   PASSED, FAILED, SKIPPED
#            the tally, at 0 (pass, fail, skip, finish)
#   CHIP     "sim": the registers and the store are those of a simulated
#            device (the host build, LM48560_SIM_DIR); use_chip makes it
#            "i2c", the device's own chip and store
#
# The harness's own variables start with "h", a letter and "_" (hc_what,
# hr_byte, ...): sh has no local variables, so a suite names none of its own
# that way. Suite-wide names it sets are upper case.

SUITE=${0##*/}
TOP=$(mktemp -d) || exit 2
trap 'rm -rf "$TOP"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
PASSED=0
FAILED=0
SKIPPED=0
CHIP=sim

# ---- The tally -----------------------------------------------------------------

# pass: counts a check that passed.
pass() {
    PASSED=$((PASSED + 1))
}

# fail WHAT [WHY]: counts a check that failed and prints "FAIL: WHAT: WHY"
# (or "FAIL: WHAT") on standard output.
fail() {
    FAILED=$((FAILED + 1))
    if [ $# -gt 1 ]; then
        printf 'FAIL: %s: %s\n' "$1" "$2"
    else
        printf 'FAIL: %s\n' "$1"
    fi
}

# skip WHAT: counts a check that cannot run here and prints "SKIP: WHAT".
skip() {
    SKIPPED=$((SKIPPED + 1))
    printf 'SKIP: %s\n' "$1"
}

# verdict WHAT WHY: passes WHAT when WHY is empty, else fails it with WHY.
verdict() {
    if [ -z "$2" ]; then
        pass
    else
        fail "$1" "$2"
    fi
}

# finish: prints the closing line, "N passed, N failed", with ", N skipped"
# added when a check was skipped. Its status, the suite's last command, is 0
# only when no check failed.
finish() {
    if [ "$SKIPPED" -gt 0 ]; then
        printf '%d passed, %d failed, %d skipped\n' "$PASSED" "$FAILED" "$SKIPPED"
    else
        printf '%d passed, %d failed\n' "$PASSED" "$FAILED"
    fi
    [ "$FAILED" -eq 0 ]
}

# ---- When the suite cannot run ---------------------------------------------------

# setup_error WHY: the suite cannot run as it should (a bad setting, a set-up
# step that failed): "SUITE: WHY" on standard error, exit status 2.
setup_error() {
    printf '%s: %s\n' "$SUITE" "$1" >&2
    exit 2
}

# skips_fail: succeeds when what cannot run for want of a tool fails instead
# of being skipped: under CI (CI set and not empty; .ci/run exports it), where
# every tool is installed and a missing one must not pass unnoticed. The one
# place that rule is kept: skip_suite and skip_missing ask it.
skips_fail() {
    [ -n "${CI:-}" ]
}

# skip_suite WHY: the whole suite cannot run on this machine: prints
# "SUITE: WHY" and exits with 77, which CTest counts as skipped; when
# skips_fail, with 1 instead.
skip_suite() {
    printf '%s: %s\n' "$SUITE" "$1"
    if skips_fail; then
        exit 1
    fi
    exit 77
}

# skip_missing WHAT: a check WHAT that cannot run for want of a tool (WHAT
# says which): skip WHAT; when skips_fail, fail it instead. A check that
# cannot run by design (an emulator, the kernel's command line) takes skip.
skip_missing() {
    if skips_fail; then
        fail "$1" "a missing tool fails under CI"
    else
        skip "$1"
    fi
}

# need_tools NAME...: skip_suite unless each NAME is a command on PATH.
need_tools() {
    for hn_tool in "$@"; do
        command -v "$hn_tool" >/dev/null 2>&1 || skip_suite "$hn_tool is needed (apt-get install $hn_tool)"
    done
}

# need_strace: skip_suite unless strace is there and may trace here (a
# container can forbid ptrace).
need_strace() {
    if ! command -v strace >/dev/null 2>&1 || ! strace -f -o /dev/null true 2>/dev/null; then
        skip_suite "strace is missing or cannot trace here (apt-get install strace)"
    fi
}

# ---- Checks ----------------------------------------------------------------------

# assert WHAT COMMAND [ARG...]: one check WHAT, which passes when COMMAND
# (a program, a function or "[") exits with status 0.
assert() {
    ha_what=$1
    shift
    if "$@"; then
        pass
    else
        fail "$ha_what"
    fi
}

# expect WHAT WANT GOT: one check WHAT, which passes when the text GOT is
# exactly WANT.
expect() {
    if [ "$3" = "$2" ]; then
        pass
    else
        fail "$1" "got '$3', expected '$2'"
    fi
}

# mismatch STATUS STDERR STDOUT COMMAND [ARG...]: runs COMMAND as check does
# and sets MISMATCH to what differed from the expectations ("" when nothing
# did), without counting a check: for a check made of more than one run.
mismatch() {
    hm_status=$1
    hm_err=$2
    hm_out=$3
    shift 3
    "$@" >"$TOP/check.out" 2>"$TOP/check.err"
    hm_rc=$?
    MISMATCH=''
    case $hm_status in
    '!0') [ "$hm_rc" -ne 0 ] || MISMATCH="exit status 0, expected non-zero; " ;;
    *) [ "$hm_rc" -eq "$hm_status" ] || MISMATCH="exit status $hm_rc, expected $hm_status; " ;;
    esac
    if [ "$hm_out" != '*' ]; then
        # shellcheck disable=SC2059 # the expectation is a printf format
        printf "$hm_out" >"$TOP/check.expected"
        if ! cmp -s "$TOP/check.expected" "$TOP/check.out"; then
            MISMATCH="${MISMATCH}stdout $(bytes "$TOP/check.out"), expected $(bytes "$TOP/check.expected"); "
        fi
    fi
    if [ -z "$hm_err" ]; then
        [ ! -s "$TOP/check.err" ] || MISMATCH="${MISMATCH}stderr $(bytes "$TOP/check.err"), expected nothing; "
    else
        hm_text=$(cat "$TOP/check.err")
        # shellcheck disable=SC2254 # the expectation is a pattern
        case $hm_text in
        $hm_err) ;;
        *) MISMATCH="${MISMATCH}stderr $(bytes "$TOP/check.err"), expected $hm_err; " ;;
        esac
    fi
    MISMATCH=${MISMATCH%; }
}

# check WHAT STATUS STDERR STDOUT COMMAND [ARG...]: runs COMMAND (a program or
# a function) and counts one check WHAT, which passes when
#   STATUS  is its exit status: a number, or !0 for any status but 0
#   STDERR  is a case pattern matching all of its standard error, or '' for
#           none at all
#   STDOUT  is a printf format of all of its standard output, byte for byte
#           (tabs, bytes and a missing line end stay exact), or '*' for any
# A failure says what differed, with the bytes of each output.
check() {
    hc_what=$1
    shift
    mismatch "$@"
    verdict "$hc_what" "$MISMATCH"
}

# bytes FILE: the first 64 bytes of FILE (no more, to keep a line short) as
# od -c shows them, on one line in brackets; "(nothing)" for an empty or
# missing file.
bytes() {
    if [ ! -s "$1" ]; then
        printf '(nothing)'
        return
    fi
    od -An -c -N 64 "$1" | {
        hb_line=''
        while IFS= read -r hb_part; do
            hb_line="$hb_line$hb_part"
        done
        printf '[%s]' "$hb_line"
    }
}

# ---- The suite's start ---------------------------------------------------------

# tools_in ARG...: the suite's arguments, which must be one folder holding
# lm48560 and nvram; else a usage line naming the suite, exit status 2. Sets
# BINDIR to it, LM and NV to the two tools.
tools_in() {
    if [ $# -ne 1 ] || [ ! -x "$1/lm48560" ] || [ ! -x "$1/nvram" ]; then
        echo "usage: sh $SUITE BINDIR (the folder holding lm48560 and nvram)" >&2
        exit 2
    fi
    BINDIR=$1
    # shellcheck disable=SC2034 # for the suite that sources the harness
    LM=$BINDIR/lm48560
    # shellcheck disable=SC2034 # for the suite that sources the harness
    NV=$BINDIR/nvram
}

# chip_from_env: use_chip when LM48560_TEST_CHIP is "i2c"; the simulated
# device when it is "sim" or unset; a setup_error for anything else.
chip_from_env() {
    case ${LM48560_TEST_CHIP:-sim} in
    sim) ;;
    i2c) use_chip ;;
    *) setup_error "LM48560_TEST_CHIP is sim or i2c, not '$LM48560_TEST_CHIP'" ;;
    esac
}

# ---- Values --------------------------------------------------------------------

# pad N: prints N characters of text and a line end, to make values of some
# size.
pad() {
    awk -v n="$1" 'BEGIN { s = ""; while (length(s) < n) s = s "0123456789abcdef"; print substr(s, 1, n) }'
}

# ---- The device ----------------------------------------------------------------
#
# harness_device.sh lies beside this file: in the folder above the suite's
# (the suites under tests/), or beside the script that sources it (the
# benchmark's part in the test guest). A sourced file is not told its own
# path, so both places are looked at.
for hh_dir in "$(dirname "$0")/.." "$(dirname "$0")"; do
    [ ! -f "$hh_dir/harness_device.sh" ] || break
done
[ -f "$hh_dir/harness_device.sh" ] ||
    setup_error "no harness_device.sh beside the harness, in $(dirname "$0")/.. or $(dirname "$0")"
# shellcheck source=tests/harness_device.sh
. "$hh_dir/harness_device.sh"
