#!/bin/sh
# SPDX-License-Identifier: MIT
# The siren among a program's own signals and threads: runs each case of
# siren_signals on a fresh simulated device and checks how it ended, register
# 0, the siren's record in the chip's lock file and siren_signal.
#
#   signals.sh PROGRAM TOOL LIBDIR [SKIP REASON]
#
# PROGRAM is tests/consumers/c/siren_signals.c built against the installed
# library, TOOL the installed lm48560, LIBDIR where the shared library lies.
# SKIP names one case to leave out, with the REASON printed.
set -eu
program=$1 tool=$2 lib=$3 skip=${4:-} reason=${5:-}
status=0

# byte FILE OFFSET: one byte of FILE in hex, "none" past its end.
byte() {
    b=$(od -An -tx1 -j"$2" -N1 "$1" 2>/dev/null | tr -d ' \n')
    echo "${b:-none}"
}

# check CASE EXIT REG0 RECORD SIGNAL: the case ends with exit status EXIT,
# register 0 holding REG0, the record's state byte RECORD (00 off, 01 on) and
# "signal read" printing SIGNAL.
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
    got="$rc $(byte "$sim/ram/lm48560-regs" 0) $(byte "$sim/ram/lm48560.lock" 24)"
    got="$got $(LM48560_SIM_DIR=$sim LD_LIBRARY_PATH=$lib "$tool" signal read | sed 's/.*: //')"
    want="$2 $3 $4 $5"
    if [ "$got" = "$want" ]; then
        echo "$name: $want ($(($(date +%s) - start)) s)"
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
check default 143 00 00 off
check thread 143 00 00 off
check stale 0 01 01 on
exit $status
