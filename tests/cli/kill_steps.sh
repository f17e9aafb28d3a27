#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A timed switch-on killed at each of its own system calls in turn. SIGKILL
# cannot be caught, so whatever the tool was doing, its guardian
# (lm48560-guard, started before the chip step) must end the switch: the
# siren is silent (register 0's bit 0 clear) within 0.5 s of the tool's
# death, and afterwards signal read says off. A kill before the chip step
# leaves the siren never switched on, which passes as well. Then one
# switch-on stopped (SIGSTOP) in its wait: the guardian silences the siren at
# the deadline, and the switch-on, continued, ends cleanly.
#
#   kill_steps.sh BINDIR      (bash; strace, pgrep)
#
# A full trace of the switch-on (strace without -f: the tool's calls, not
# its guardian's) lists its calls in order; each round then kills a fresh
# run at one of them: strace -e inject=NAME:signal=KILL:when=K, the Kth call
# of NAME, killed on entry, before the call is made. The duration is 1 s: a
# kill before the wait ends a round at once, one in the wait or at the timed
# end after it takes up to 1 s. A run's calls can differ from the traced
# run's at the timed end, which the guardian may reach first (the tool then
# has less to do), and by one turn of the wait, which looks at the record
# every 0.1 s. So the list is the longest of three traced runs, the one
# where the tool did the most of the end itself, and a round whose run does
# not reach its call is tried again, and skipped after five tries. The first
# call, the tool's execve, is strace's start of it, where strace injects
# nothing: nothing of the tool has run.
set -u
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
tools_in "$@"
if [ -n "${LM48560_TEST_EMULATED:-}" ]; then
    # Under an emulator the traced calls are the emulator's, not the tool's.
    printf '%s: the calls of a tool under an emulator are not its own\n' "$SUITE"
    exit 77
fi
need_strace
need_tools pgrep
set -m # background jobs keep SIGINT and SIGQUIT, as the traced run does

# shellcheck source=tests/cli/siren_common.sh
. "$(dirname "$0")/siren_common.sh"

# sounding: whether register 0's bit 0, the siren's, is set.
sounding() {
    local r0
    r0=$(regs)
    r0=${r0%% *}
    [ "$r0" != '??' ] && (((0x$r0 & 1) == 1))
}

# silent_by MS: whether the siren is silent at some moment up to the time
# MS (as now_ms counts it).
silent_by() {
    while sounding; do
        [ "$(now_ms)" -le "$1" ] || return 1
        sleep 0.02
    done
}

# sleep_until MS: sleeps until the time MS (as now_ms counts it).
sleep_until() {
    local ms=$(($1 - $(now_ms)))
    [ "$ms" -le 0 ] || sleep "$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"
}

# guards_here: the process ids of the guardians of this device (those with
# its LM48560_SIM_DIR), one a line.
guards_here() {
    local pid
    for pid in $(pgrep -x lm48560-guard); do
        if grep -qzxF "LM48560_SIM_DIR=$LM48560_SIM_DIR" "/proc/$pid/environ" 2>/dev/null; then
            echo "$pid"
        fi
    done
}

# guards_gone_by MS: whether this device's guardians have all ended by the
# time MS.
guards_gone_by() {
    while [ -n "$(guards_here)" ]; do
        [ "$(now_ms)" -le "$1" ] || return 1
        sleep 0.05
    done
}

# timed_device [SECONDS]: a fresh device with a duration stored: SECONDS,
# else the kill rounds' (1 s: a kill in the timed end, after the wait, ends
# its round only at the deadline).
timed_device() {
    fresh_device
    "$NV" set siren_duration="${1:-$duration}" || setup_error "cannot store siren_duration"
}
duration=1

# ---- The switch-on's calls -------------------------------------------------------

# Three whole switch-ons, traced, each checked as a plain one: exit 0 and
# no words after the full wait, silent, and signal read says off. The one
# with the most calls is $TOP/trace.
most=0
for try in 1 2 3; do
    timed_device
    started=$(now_ms)
    strace -o "$TOP/trace.$try" "$LM" signal on 2>"$TOP/traced.err"
    status=$?
    took=$(($(now_ms) - started))
    why=''
    [ "$status" -eq 0 ] || why="status $status; "
    [ ! -s "$TOP/traced.err" ] || why="${why}it said '$(head -c 300 "$TOP/traced.err")'; "
    [ "$took" -ge $((duration * 1000)) ] || why="${why}it ended after $took ms, before the deadline; "
    ! sounding || why="${why}still sounding at its end: registers $(regs); "
    read_out=$("$LM" signal read 2>&1)
    [ "$read_out" = 'signal status : off' ] || why="${why}signal read printed '$read_out'; "
    verdict "traced switch-on $try" "${why%; }"
    made=$(grep -c '^[a-z_][a-z0-9_]*(' "$TOP/trace.$try")
    if [ "$made" -gt "$most" ]; then
        most=$made
        cp "$TOP/trace.$try" "$TOP/trace"
    fi
done

# The list of calls: NAMES[i] the ith call's name, NTHS[i] which call of that
# name it is, LINES[i] its line in the trace.
NAMES=()
NTHS=()
LINES=()
declare -A COUNT=()
line_no=0
while IFS= read -r line; do
    line_no=$((line_no + 1))
    # A call's line starts with its name and "("; the lines of signals
    # ("--- SIGCHLD") and of the end ("+++ exited") are none.
    [[ $line =~ ^([a-z_][a-z0-9_]*)\( ]] || continue
    name=${BASH_REMATCH[1]}
    COUNT[$name]=$((${COUNT[$name]:-0} + 1))
    NAMES+=("$name")
    NTHS+=("${COUNT[$name]}")
    LINES+=("$line_no")
done <"$TOP/trace"
calls=${#NAMES[@]}
[ "$calls" -gt 0 ] || setup_error "the trace of signal on lists no call"

tally=''
for name in $(printf '%s\n' "${!COUNT[@]}" | sort); do
    tally="$tally $name ${COUNT[$name]},"
done
echo "signal on ($duration s) makes $calls system calls:${tally%,}"

# context I: the trace's lines up to the Ith call (from 0), two before it,
# indented, for a failure's report.
context() {
    local at=${LINES[$1]}
    sed -n "$((at > 2 ? at - 2 : 1)),${at}p" "$TOP/trace" | cut -c 1-160 | sed 's/^/    | /'
}

# ---- Killed at each call ---------------------------------------------------------

# kill_run NAME NTH: a fresh timed switch-on, killed on entry to its NTHth
# call of NAME (strace's trace of those calls in $TOP/round.trace); sets
# START, DEATH (when it ended) and STATUS: strace ends as its tracee did,
# killed by SIGKILL too or exit 128+9, so 137 either way; 0 when the run
# made fewer such calls and ran to its end.
kill_run() {
    local pid
    timed_device
    START=$(now_ms)
    strace -o "$TOP/round.trace" -e trace="$1" -e inject="$1":signal=KILL:when="$2" \
        "$LM" signal on 2>"$TOP/round.err" &
    pid=$!
    wait "$pid" 2>/dev/null # no "Killed" notice from the shell
    STATUS=$?
    DEATH=$(now_ms)
}

# kill_round I: kill_run at the Ith call (from 0), tried up to five times
# while the run does not reach it. One check: the kill came; the siren is
# silent within 0.5 s of the death; the guardian ends within 2 s; then
# signal read says off, and register 0's bit 0 stays clear.
killed=0
not_reached=0
kill_round() {
    local i=$1 name=${NAMES[$1]} nth=${NTHS[$1]}
    local what="killed at $name #$nth (call $(($1 + 1)) of $calls)"
    local tries=0 made why='' read_out
    if [ "$i" -eq 0 ] && [ "$name" = execve ]; then
        not_reached=$((not_reached + 1))
        skip "$what: strace's own start of the tool, where it injects nothing"
        return
    fi
    while kill_run "$name" "$nth" && [ "$STATUS" -eq 0 ] && [ $((tries += 1)) -lt 5 ]; do :; done
    if [ "$STATUS" -eq 0 ]; then
        made=$(grep -c "^$name(" "$TOP/round.trace")
        not_reached=$((not_reached + 1))
        skip "$what: not reached in five runs (the last made $made such calls)"
        return
    fi
    local start=$START death=$DEATH status=$STATUS
    [ "$status" -eq 137 ] || why="strace's status $status, expected 137 (killed); "
    silent_by $((death + 500)) ||
        why="${why}still sounding 0.5 s after the death ($((death - start)) ms after the start): registers $(regs); "
    guards_gone_by $((death + 2000)) || why="${why}the guardian ($(guards_here | tr '\n' ' ')) still runs 2 s after the death; "
    read_out=$("$LM" signal read 2>&1)
    [ "$read_out" = 'signal status : off' ] || why="${why}signal read printed '$read_out'; "
    sounding && why="${why}sounding after signal read: registers $(regs); "
    if [ -s "$TOP/round.err" ]; then
        [ -z "$why" ] || why="${why}the tool said '$(head -c 300 "$TOP/round.err")'; "
    fi
    verdict "$what" "${why%; }"
    if [ -n "$why" ]; then
        context "$i"
        tail -n 2 "$TOP/round.trace" | cut -c 1-160 | sed 's/^/    killed run | /'
    fi
    [ "$status" -ne 137 ] || killed=$((killed + 1))
}

started=$SECONDS
for ((i = 0; i < calls; i++)); do
    kill_round "$i"
done
echo "killed at each of $killed system calls of $calls ($not_reached not reached) in $((SECONDS - started)) s"

# ---- Stopped in the wait ---------------------------------------------------------

# A stopped switch-on cannot end its own wait: the guardian silences the
# siren at the deadline, 2 s after the switch-on started (between the start
# and the moment the chip was seen sounding). Continued, the switch-on finds
# its switch ended and exits 0 without a word.
timed_device 2
start=$(now_ms)
"$LM" signal on 2>"$TOP/stopped.err" &
on=$!
until sounding || [ "$(now_ms)" -gt $((start + 1500)) ]; do
    sleep 0.02
done
seen=$(now_ms)
kill -s STOP "$on"
assert "stopped: sounding before the stop" sounding
sleep_until $((start + 1700))
assert "stopped: still sounding 0.3 s before the deadline" sounding
if silent_by $((seen + 2500)); then
    pass
else
    fail "stopped: silent within 0.5 s of the deadline" "registers $(regs) $(($(now_ms) - start)) ms after the start"
fi
continued_quietly "stopped, then continued" "$on"
assert "stopped, then continued: silent" silent_by "$(now_ms)"

finish
