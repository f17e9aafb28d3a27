#!/bin/sh
# SPDX-License-Identifier: MIT
# Concurrent writers lose nothing. A burst of nvram processes, started
# together on one simulated device, each sets a key of its own, and every
# tenth commits as well: afterwards every key is in the working copy, and
# after a last commit in the committed copy, in every round.
#
# The control: the same burst, larger, with an nvram built without the store's
# lock, must lose keys of writers that reported success, in at least one of
# its rounds. That shows the burst overlaps enough to catch a store that loses
# keys; when the control stops losing keys, this test fails.
#
#   sh writers_test.sh BINDIR NOLOCK_NVRAM STORE_DUMP
#
# BINDIR holds nvram; NOLOCK_NVRAM is the nvram without the lock; STORE_DUMP
# checks and prints a store file. Prints the keys kept out of the keys written
# in each round, then "N passed, N failed".

if [ $# -ne 3 ] || [ ! -x "$1/nvram" ] || [ ! -x "$2" ] || [ ! -x "$3" ]; then
    echo "usage: sh writers_test.sh BINDIR NOLOCK_NVRAM STORE_DUMP" >&2
    exit 2
fi
NV=$1/nvram
NOLOCK=$2
DUMP=$3
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"

WRITERS=100
ROUNDS=5
CONTROL_WRITERS=200
CONTROL_ROUNDS=10

# burst NVRAM SIM COUNT: runs COUNT writers on SIM at once and waits for them.
# Writer i runs "NVRAM set kI=vI" and, when i is a multiple of 10, "NVRAM
# commit" after it. Each one waits for a line on a FIFO that every writer
# holds open, and the lines come once all are started, so they start
# together. A failed command is listed in SIM.failed, its message in
# SIM.errors.
burst() {
    nv=$1
    sim=$2
    count=$3
    : >"$sim.failed"
    : >"$sim.errors"
    rm -f "$TOP/go"
    mkfifo "$TOP/go" || exit 2
    exec 3<>"$TOP/go"
    i=1
    while [ "$i" -le "$count" ]; do
        (
            read -r _ <&3
            exec 3>&-
            if ! LM48560_SIM_DIR=$sim "$nv" set "k$i=v$i" 2>>"$sim.errors"; then
                echo "set k$i" >>"$sim.failed"
            fi
            if [ $((i % 10)) -eq 0 ] && ! LM48560_SIM_DIR=$sim "$nv" commit 2>>"$sim.errors"; then
                echo "commit $i" >>"$sim.failed"
            fi
        ) &
        i=$((i + 1))
    done
    sleep 0.2
    awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) print "" }' >&3
    wait
    exec 3>&-
}

# kept COUNT < KEY=VALUE lines: how many of k1=v1 to kCOUNT=vCOUNT are there.
kept() {
    awk -v n="$1" -F= '/^k[0-9]+=/ && substr($1, 2) == substr($2, 2) && substr($1, 2) + 0 >= 1 &&
        substr($1, 2) + 0 <= n && !seen[$1]++ { k++ } END { print k + 0 }'
}

# The store's own nvram: nothing lost, nothing failed.
r=1
while [ "$r" -le "$ROUNDS" ]; do
    sim=$TOP/round$r
    burst "$NV" "$sim" "$WRITERS"
    assert "round $r: no nvram run failed ($(tr '\n' ' ' <"$sim.failed"))" [ ! -s "$sim.failed" ]
    assert "round $r: no error messages: $(head -n 3 "$sim.errors")" [ ! -s "$sim.errors" ]
    working=$(LM48560_SIM_DIR=$sim "$NV" show | kept "$WRITERS")
    assert "round $r: every key is in the working copy" [ "$working" -eq "$WRITERS" ]
    assert "round $r: the last commit succeeds" env LM48560_SIM_DIR="$sim" "$NV" commit
    committed=$("$DUMP" --committed "$sim" | kept "$WRITERS")
    assert "round $r: every key is in the committed copy" [ "$committed" -eq "$WRITERS" ]
    assert "round $r: no temporary file is left" no_temp_files "$sim"
    echo "round $r: $working of $WRITERS keys kept in the working copy," \
        "$committed of $WRITERS in the committed copy"
    rm -rf "$sim" "$sim.failed" "$sim.errors"
    r=$((r + 1))
done

# The control, without the lock: it must lose keys whose writers reported
# success. Rounds end at the first that does.
lost_rounds=0
r=1
while [ "$r" -le "$CONTROL_ROUNDS" ] && [ "$lost_rounds" -eq 0 ]; do
    sim=$TOP/control$r
    burst "$NOLOCK" "$sim" "$CONTROL_WRITERS"
    LM48560_SIM_DIR=$sim "$NV" show >"$sim.show" 2>/dev/null
    working=$(kept "$CONTROL_WRITERS" <"$sim.show")
    failed=$(grep -c '^set' "$sim.failed")
    # Keys whose set reported success but that the working copy lacks.
    sed -n 's/^set k//p' "$sim.failed" >"$sim.bad"
    lost=$(awk -v n="$CONTROL_WRITERS" -F= 'FILENAME == ARGV[1] { bad[$1] = 1; next }
        /^k[0-9]+=/ && substr($1, 2) == substr($2, 2) { have[substr($1, 2)] = 1 }
        END { for (i = 1; i <= n; i++) if (!(i in have) && !(i in bad)) l++; print l + 0 }' \
        "$sim.bad" "$sim.show")
    echo "control round $r (no lock): $working of $CONTROL_WRITERS keys kept in the working copy," \
        "$lost lost by writers that reported success, $failed writers failed"
    if [ "$lost" -gt 0 ]; then
        lost_rounds=$((lost_rounds + 1))
    fi
    rm -rf "$sim" "$sim.failed" "$sim.errors" "$sim.show" "$sim.bad"
    r=$((r + 1))
done
assert "the control without the lock loses keys in one of $CONTROL_ROUNDS rounds" [ "$lost_rounds" -gt 0 ]

finish
