#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A timed switch-on whose caller cannot end it: killed (SIGKILL), stopped
# (SIGSTOP), or both it and its guardian gone; and one whose guardian cannot
# start or is killed. The guardian (lm48560-guard) ends the switch at once
# when its caller dies, and 0.2 s past the deadline when it is stopped; the
# caller's own end stands when the guardian is gone.
#
#   guard_test.sh BINDIR      (bash for job control; pgrep)
set -u
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
tools_in "$@"
need_tools pgrep
set -m # background jobs keep SIGINT and SIGQUIT, as when started from a terminal
# shellcheck source=tests/cli/siren_common.sh
. "$(dirname "$0")/siren_common.sh"

# guard_of PID: the process id of the guardian of switch-on PID, or nothing.
guard_of() { pgrep -f "lm48560-guard [0-9]+ [0-9]+ [0-9]+ $1\$" | head -n 1; }

# silent_within MS: whether the siren falls silent within MS milliseconds.
silent_within() {
    local until=$(($(now_ms) + $1))
    while [ "$(now_ms)" -le "$until" ]; do
        [ "$(regs)" = '00 00 00 00' ] && return 0
        sleep 0.02
    done
    return 1
}

# SIGKILL cannot be caught: the guardian silences the siren at once and
# records it, long before the deadline.
fresh_device
"$NV" set siren_duration=3600
"$LM" signal on &
on=$!
wait_for "the switch-on" is_on
wait_for "its guardian" eval '[ -n "$(guard_of "$on")" ]'
kill -s KILL "$on"
assert "SIGKILL: the guardian silences within 0.5 s" silent_within 500
wait "$on" 2>/dev/null
check "SIGKILL: recorded as off" 0 '' 'signal status : off\n' "$LM" signal read
assert "SIGKILL: the guardian ends" wait_for "the guardian's end" eval '[ -z "$(guard_of "$on")" ]'

# SIGSTOP in the wait (2 s): the guardian silences at the deadline; the
# switch-on, continued, ends without a word and exit 0.
fresh_device
"$NV" set siren_duration=2
"$LM" signal on 2>"$TOP/stopped.err" &
on=$!
wait_for "the switch-on" is_on
kill -s STOP "$on"
start=$(now_ms)
sleep 1.5
expect "SIGSTOP: still sounding before the deadline" '01 00 00 00' "$(regs)"
assert "SIGSTOP: silent at the deadline" silent_within 1000
took=$(($(now_ms) - start))
assert "SIGSTOP: silent by 0.5 s past the deadline (${took} ms after the stop)" [ "$took" -le 2500 ]
continued_quietly "SIGSTOP, then continued" "$on"

# The guardian killed: the switch-on's own timed end stands.
fresh_device
"$NV" set siren_duration=1
"$LM" signal on &
on=$!
wait_for "its guardian" eval '[ -n "$(guard_of "$on")" ]'
kill -s KILL "$(guard_of "$on")"
wait "$on"
expect "guardian killed: the switch-on's status" 0 "$?"
expect "guardian killed: silent at the deadline" '00 00 00 00' "$(regs)"

# both_killed: a timed switch-on (1 s) on a fresh device whose caller and
# guardian are both killed before the deadline: nobody is left to end it.
both_killed() {
    local on guard
    fresh_device
    "$NV" set siren_duration=1
    "$LM" signal on &
    on=$!
    wait_for "its guardian" eval '[ -n "$(guard_of "$on")" ]'
    guard=$(guard_of "$on")
    kill -s STOP "$guard"
    kill -s KILL "$on"
    wait "$on" 2>/dev/null
    kill -s KILL "$guard"
}

# Both killed: the next status or signal read finds the deadline past and
# silences the siren.
both_killed
expect "both killed: still sounding" '01 00 00 00' "$(regs)"
sleep 1.2
check "both killed: signal read after the deadline" 0 '' 'signal status : off\n' "$LM" signal read
expect "both killed: silenced by signal read" '00 00 00 00' "$(regs)"

# The same, with the chip's writes failing at that signal read (strace): it
# says so and where the siren stands, and exits 1; the next one ends it.
if ! command -v strace >/dev/null 2>&1 || ! strace -f -o /dev/null true 2>/dev/null; then
    skip_missing "both killed, chip failing: strace"
else
    both_killed
    sleep 1.2
    check "both killed, chip failing: signal read" 1 \
        "lm48560: signal read: the chip step failed (register 0), nothing recorded: the siren sounds: *" \
        'signal status : on\n' strace -f -o /dev/null -P "$RAM/lm48560-regs" -e trace=pwrite64 \
        -e inject=pwrite64:error=EIO "$LM" signal read
    expect "both killed, chip failing: still sounding" '01 00 00 00' "$(regs)"
    check "both killed, chip failing: the next signal read ends it" 0 '' 'signal status : off\n' \
        "$LM" signal read
    expect "both killed, chip failing: silenced" '00 00 00 00' "$(regs)"
fi

# Without its guardian (its program missing) the switch-on still sounds
# and ends on time, and says that only it owns the timed end.
fresh_device
"$NV" set siren_duration=1
check "no guardian: signal on" 0 \
    "lm48560: signal on: cannot start lm48560-guard, the second owner of the timed end: No such file or directory: the siren switches off on time only while this command runs" \
    '' env LM48560_GUARD=/nonexistent/lm48560-guard "$LM" signal on
expect "no guardian: silent at the deadline" '00 00 00 00' "$(regs)"

finish
