#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# An ending signal (SIGTERM, SIGINT, SIGHUP) that reaches "lm48560 signal on" at the worst moments: while
# it switches the siren on, and while it switches it off at the end of the
# wait. Each time the siren must end off, in register 0 and in the stored
# state, and the tool must end with 128 plus the signal's number. strace holds
# the chosen register write back for a moment, so the signal lands inside it.
#
#   signal_test.sh BINDIR      (needs strace, coreutils' env; bash for job control)
#
# The tool starts with the default action of the signals sent (env
# --default-signal), whatever the suite runs with: it keeps an ignored signal
# ignored, and nohup ignores SIGHUP.
set -u
bin=$1
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
need_strace
env --default-signal=HUP,INT,TERM true 2>/dev/null ||
    skip_suite "env has no --default-signal (coreutils 8.31 or later)"
set -m  # background jobs keep SIGINT, as when started from a terminal

# case_ WHAT SIGNAL STATUS DURATION WRITE: one check WHAT, on a device of its
# own: the WRITE-th pwrite of the tool is held back 1.5 s, and SIGNAL is sent
# about 0.5 s into it. The tool's pwrites on a fresh device, in order:
# register 0 switched on (1), its slot of the siren's record (2), the record's
# mark (3), the working copy with "on" (4), register 0 switched off (5), the
# slot (6), the working copy with "off" (7).
case_() {
    local what=$1 sig=$2 status=$3 duration=$4 write=$5 pid rc registers state start took
    fresh_device
    "$bin/nvram" set siren_duration="$duration"
    start=$SECONDS
    strace -f -o /dev/null -e trace=pwrite64 \
        -e inject=pwrite64:delay_enter=1500000:when="$write" \
        env --default-signal=HUP,INT,TERM "$bin/lm48560" signal on &
    # The ending signals are blocked before the chip's lock file is made, and
    # the switch-on's held write comes right after it; "on" is stored right
    # before the wait whose end brings the switch-off's write. However slowly
    # the tool starts, the signal lands in the held write, not before.
    local tries=0
    while [ "$tries" -lt 300 ]; do
        if [ "$write" -eq 1 ]; then
            [ -e "$LM48560_SIM_DIR/ram/lm48560.lock" ] && break
        else
            [ "$("$bin/nvram" get siren_signal 2>/dev/null)" = on ] && break
        fi
        sleep 0.1
        tries=$((tries + 1))
    done
    sleep 0.5
    [ "$write" -eq 5 ] && sleep "$duration"
    pid=$(pgrep -P "$(jobs -p %1)")  # the tool, traced by strace
    if [ -z "$pid" ]; then
        kill -KILL %1
        pid=none
    fi
    kill -s "$sig" "$pid"
    { wait %1; } 2>/dev/null
    rc=$?
    took=$((SECONDS - start))
    # The tool wrote register 0 (the file is there) and left all four at 00.
    registers=$(regs)
    [ -f "$LM48560_SIM_DIR/ram/lm48560-regs" ] || registers="$registers (no register written)"
    state=$("$bin/nvram" get siren_signal)
    # The stored state follows the siren's record: a switch-off whose store
    # step found the store held (by its guardian, which ends the switch too
    # when the held write outlasts the deadline) leaves it for the next siren
    # command, which must bring it up.
    if [ "$state" = on ]; then
        "$bin/lm48560" signal read >/dev/null 2>&1
        state=$("$bin/nvram" get siren_signal)
    fi
    if [ "$rc" -eq "$status" ] && [ "$registers" = '00 00 00 00' ] && [ "$state" = off ] &&
        [ "$took" -lt 30 ]; then
        pass
    else
        fail "$what" "status $rc (want $status), registers $registers (want 00 00 00 00),\
 siren_signal $state (want off), ${took}s"
    fi
}

case_ "SIGTERM while switching on" TERM 143 3600 1
case_ "SIGINT while switching on" INT 130 3600 1
case_ "SIGTERM while switching off" TERM 143 1 5
case_ "SIGHUP while switching off" HUP 129 1 5

finish
