#!/usr/bin/env bash
# A stop signal that reaches "lm48560 signal on" at the worst moments: while
# it switches the siren on, and while it switches it off at the end of the
# wait. Each time the siren must end off, in register 0 and in the stored
# state, and the tool must end with 128 plus the signal's number. strace holds
# the chosen register write back for a moment, so the signal lands inside it.
#
#   signal_test.sh BINDIR      (needs strace; bash for job control)
set -u
bin=$1
command -v strace >/dev/null || { echo "signal_test.sh: strace is needed"; exit 77; }
set -m  # background jobs keep SIGINT, as when started from a terminal
top=$(mktemp -d) || exit 2
trap 'rm -rf "$top"' EXIT
passed=0
failed=0

# case WHAT SIGNAL STATUS DURATION WRITE: the WRITE-th register write (1: the
# switch-on, 2: the switch-off) is held back 1.5 s, and SIGNAL is sent about
# 0.5 s into it.
case_() {
    local what=$1 sig=$2 status=$3 duration=$4 write=$5 pid rc regs state start took
    export LM48560_SIM_DIR=$top/$RANDOM$RANDOM
    "$bin/nvram" set siren_duration="$duration"
    start=$SECONDS
    strace -f -o /dev/null -e trace=pwrite64 \
        -e inject=pwrite64:delay_enter=1500000:when="$write" "$bin/lm48560" signal on &
    # The stop signals are blocked before the state is stored as "on", and the
    # held write comes right after it (or after the wait): however slowly the
    # tool starts, the signal lands in the held write, not before.
    local tries=0
    while [ "$("$bin/nvram" get siren_signal 2>/dev/null)" != on ] && [ "$tries" -lt 300 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    sleep 0.5
    [ "$write" -eq 2 ] && sleep "$duration"
    pid=$(pgrep -P "$(jobs -p %1)")  # the tool, traced by strace
    if [ -z "$pid" ]; then
        kill -KILL %1
        pid=none
    fi
    kill -s "$sig" "$pid"
    { wait %1; } 2>/dev/null
    rc=$?
    took=$((SECONDS - start))
    regs=$(od -An -tx1 "$LM48560_SIM_DIR/ram/lm48560-regs" | tr -d ' ')
    state=$("$bin/nvram" get siren_signal)
    if [ "$rc" -eq "$status" ] && [ "$regs" = 00 ] && [ "$state" = off ] && [ "$took" -lt 30 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $what: status $rc (want $status), register 0 $regs (want 00)," \
            "siren_signal $state (want off), ${took}s"
    fi
}

case_ "SIGTERM while switching on" TERM 143 3600 1
case_ "SIGINT while switching on" INT 130 3600 1
case_ "SIGTERM while switching off" TERM 143 1 2
case_ "SIGHUP while switching off" HUP 129 1 2

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
