# SPDX-License-Identifier: MIT
# What the siren's suites share (sourced after the harness, with LM and NV
# set): the stored state, the committed copy, waits and held calls.
# shellcheck shell=bash

# state: the stored siren state, "(none)" without one.
state() {
    "$NV" get siren_signal 2>/dev/null || printf '(none)'
}

# committed KEY: KEY's value in the committed copy, as after a restart.
committed() {
    rm -rf "$TOP/restarted"
    mkdir -p "$TOP/restarted/ram"
    cp -r "$LM48560_SIM_DIR/flash" "$TOP/restarted/flash"
    LM48560_SIM_DIR=$TOP/restarted "$NV" get "$1" 2>/dev/null || printf '(none)'
}

# wait_for WHAT COMMAND...: waits up to 5 s for COMMAND to succeed.
wait_for() {
    local what=$1 tries=0
    shift
    until "$@"; do
        tries=$((tries + 1))
        if [ "$tries" -ge 50 ]; then
            echo "$SUITE: gave up waiting for $what" >&2
            return 1
        fi
        sleep 0.1
    done
}

is_on() { [ "$(state)" = on ]; }

# now_ms: the time in milliseconds.
now_ms() { date +%s%3N; }
lock_file_made() { [ -e "$LM48560_SIM_DIR/ram/lm48560.lock" ]; }

# held SYSCALL N COMMAND...: runs COMMAND in the background with its Nth call
# of SYSCALL held back 1.5 s. A tool's first pwrite64 is its register write;
# its first flock takes the store's lock, to store what it wrote.
# HOLD_US sets another time, in microseconds.
held() {
    local call=$1 n=$2
    shift 2
    strace -f -o /dev/null -e trace="$call" \
        -e inject="$call":delay_enter="${HOLD_US:-1500000}":when="$n" "$@" &
}

# settles_to WHAT STATE: after commands whose store steps may have
# overlapped (each may find the store held by the other and leave
# siren_signal for later), the next siren command reads STATE (on or off)
# and brings siren_signal up to it. A store that never held siren_signal is
# off, as signal read shows it: no step stores "off" over nothing.
settles_to() {
    local stored
    check "$1" 0 '' "signal status : $2\n" "$LM" signal read
    stored=$(state)
    if [ "$2" = off ] && [ "$stored" = '(none)' ]; then
        stored=off
    fi
    expect "$1: stored" "$2" "$stored"
}

# store_may_lag COMMAND...: runs COMMAND with one notice taken out of its
# standard error: that the store was busy, so siren_signal follows at the next
# siren command. A command that overlaps another's store step may rightly
# find it so, however the two were timed.
store_may_lag() {
    local rc
    "$@" 2>"$TOP/lag.err"
    rc=$?
    grep -v -x 'lm48560: signal [a-z]*: another process holds the store: siren_signal is left for later, and the next siren command brings it up' \
        "$TOP/lag.err" >&2
    return "$rc"
}

# continued_quietly WHAT PID: continues background switch-on PID, which was
# stopped (SIGSTOP) and whose 2>"$TOP/stopped.err" holds its standard error,
# and checks that it then ends as if it had never stopped: status 0, not a
# word, and the siren recorded as off. What wait reports first may be the
# stop.
continued_quietly() {
    local status
    kill -s CONT "$2"
    wait "$2"
    status=$?
    if [ "$status" -eq $((128 + $(kill -l STOP))) ]; then
        wait "$2"
        status=$?
    fi
    expect "$1: status" 0 "$status"
    expect "$1: its words" '' "$(cat "$TOP/stopped.err")"
    check "$1: signal read" 0 '' 'signal status : off\n' "$LM" signal read
}
