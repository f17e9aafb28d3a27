#!/bin/sh
# SPDX-License-Identifier: MIT
# The siren among a program's own signals and threads: runs each case of
# siren_signals on a fresh simulated device and checks how it ended, register
# 0, the siren's record in the chip's lock file and siren_signal.
#
#   signals.sh PROGRAM TOOL LIBDIR [SKIP REASON]
#
# PROGRAM is tests/consumers/c/siren_signals.c built against the installed
# library, TOOL the installed lm48560, LIBDIR where the shared library lies
# (the switch-on's guardian in its lm48560 folder, as the library installs
# it). SKIP names one case to leave out, with the REASON printed.
set -eu
program=$1 tool=$2 lib=$3 skip=${4:-} reason=${5:-}
status=0
LM48560_GUARD=$lib/lm48560/lm48560-guard
if [ ! -x "$LM48560_GUARD" ]; then
    echo "no guardian at $LM48560_GUARD" >&2
    exit 1
fi
export LM48560_GUARD

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# byte FILE OFFSET: one byte of FILE in hex, "none" past its end.
byte() {
    b=$(od -An -tx1 -j"$2" -N1 "$1" 2>/dev/null | tr -d ' \n')
    echo "${b:-none}"
}

# recorded FILE: the state byte (hex) of the siren's record in the chip's lock
# file FILE: its slots lie from byte 96, 32 bytes each (a little-endian
# ticket, ..., the state at 16), and the record is the slot with the latest
# ticket (equal tickets: the later slot); "none" when no slot is written.
recorded() {
    od -An -v -tx1 -j96 -N512 "$1" 2>/dev/null | awk '
        { for (i = 1; i <= NF; i++) b[n++] = $i }
        END {
            best = ""; state = "none"
            for (s = 0; s * 32 + 32 <= n; s++) {
                t = ""
                for (k = 7; k >= 0; k--) t = t b[s * 32 + k]
                if (t != "0000000000000000" && t >= best) { best = t; state = b[s * 32 + 16] }
            }
            print state
        }'
}

# check CASE EXIT REG0 RECORD SIGNAL [dies]: the case ends with exit status
# EXIT, register 0 holding REG0, the record's state byte RECORD (00 off, 01
# on) and "signal read" printing SIGNAL. A case that "dies" while its siren
# sounds leaves the end to the switch-on's guardian: register 0 must come to
# REG0 within 0.5 s of the program's end.
check() {
    name=$1
    if [ "$name" = "$skip" ]; then
        echo "skipped $name: $reason"
        return 0
    fi
    sim=$(mktemp -d)
    mkdir -m 700 "$sim/ram"
    start=$(date +%s)
    rc=0
    LM48560_SIM_DIR=$sim LM48560_TOOL=$tool LD_LIBRARY_PATH=$lib \
        "$program" "$name" >"$sim/out" 2>&1 || rc=$?
    ended=$(now_ms) at=$ended took=
    chip=$(byte "$sim/ram/lm48560-regs" 0) record=$(recorded "$sim/ram/lm48560.lock")
    if [ "${6:-}" = dies ]; then
        # Read at $at: register 0 must come to REG0 within 0.5 s of the end,
        # and the record (written right after the chip) with it.
        while [ "$chip $record" != "$3 $4" ] && [ $((at - ended)) -lt 500 ]; do
            sleep 0.01
            at=$(now_ms) chip=$(byte "$sim/ram/lm48560-regs" 0)
            record=$(recorded "$sim/ram/lm48560.lock")
        done
        [ $((at - ended)) -le 500 ] || chip="$chip(read after $((at - ended)) ms)"
        took=", register 0 $3 when read $((at - ended)) ms after the end"
    fi
    got="$rc $chip $record"
    got="$got $(LM48560_SIM_DIR=$sim LD_LIBRARY_PATH=$lib "$tool" signal read | sed 's/.*: //')"
    want="$2 $3 $4 $5"
    if [ "$got" = "$want" ]; then
        echo "$name: $want ($(($(date +%s) - start)) s$took)"
    else
        echo "$name FAILED: exit, register 0, record, siren_signal: $got, not $want"
        sed 's/^/    /' "$sim/out"
        status=1
    fi
    rm -rf "$sim"
}

check handled 0 00 00 off
check alarm 0 00 00 off
check blocked 0 00 00 off
check default 143 00 00 off dies
check thread 143 00 00 off dies
check stale 0 01 01 on
check kill 137 00 00 off dies
check fork 0 00 00 off
check system 130 00 00 off
check cancel 143 00 00 off
check flood 0 00 00 off
check closed 0 00 00 off
check first_use 0 00 00 off
check daemon 0 00 00 off dies
check switched_off 0 00 00 off
exit $status
