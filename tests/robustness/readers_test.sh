#!/bin/sh
# SPDX-License-Identifier: MIT
# Readers beside writers never fail and never see a partial store. While
# writers set keys of their own, one value after another, and commit now and
# then, readers loop over "nvram get" of a key that is always there, "nvram
# show" and a direct read of the committed store (the newest sound copy, as
# the store reads it, without its lock). Every read must succeed and
# give a whole state: the fixed key with its value, each writer's key at most
# once with one of the values it wrote, and, for each reader, never a value
# older than one it saw before (each writer's values only grow). A read of
# the committed store may catch a commit writing the other copy: it then
# warns that the copy is damaged and reads the current one; no other message.
#
#   sh readers_test.sh BINDIR STORE_DUMP
#
# BINDIR holds nvram; STORE_DUMP checks and prints a store file. Prints the
# reads made, then "N passed, N failed".

if [ $# -ne 2 ] || [ ! -x "$1/nvram" ] || [ ! -x "$2" ]; then
    echo "usage: sh readers_test.sh BINDIR STORE_DUMP" >&2
    exit 2
fi
NV=$1/nvram
DUMP=$2
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"

WRITERS=4
SETS=40
COMMIT_EVERY=5
READERS=3
# Values of some size, so that a file written in several steps could show.
PAD=$(pad 500)
FIXED=fixed-$(pad 1000)

LM48560_SIM_DIR=$TOP/sim
export LM48560_SIM_DIR
assert "the fixed key is set" "$NV" set "fixed=$FIXED"
assert "the fixed key is committed" "$NV" commit

# writer J: sets wJ to 1, 2, ... SETS, committing after every COMMIT_EVERY-th.
writer() {
    v=1
    while [ "$v" -le "$SETS" ]; do
        "$NV" set "w$1=$v:$PAD" 2>>"$TOP/errors" || echo "writer $1: set $v failed" >>"$TOP/bad"
        if [ $((v % COMMIT_EVERY)) -eq 0 ]; then
            "$NV" commit 2>>"$TOP/errors" || echo "writer $1: commit $v failed" >>"$TOP/bad"
        fi
        v=$((v + 1))
    done
}

# reader K: until the writers are done, reads the fixed key, then logs the
# working copy to $TOP/showK and the committed copy to $TOP/dumpK, each read
# ending with a line "--", or "!! failed" when the read failed.
reader() {
    n=0
    while [ ! -e "$TOP/done" ]; do
        value=$("$NV" get fixed 2>>"$TOP/errors")
        status=$?
        if [ "$status" -ne 0 ] || [ "$value" != "$FIXED" ]; then
            echo "reader $1: get fixed gave status $status, ${#value} characters" >>"$TOP/bad"
        fi
        "$NV" show >>"$TOP/show$1" 2>>"$TOP/errors" || echo "!! failed" >>"$TOP/show$1"
        echo "--" >>"$TOP/show$1"
        "$DUMP" --committed "$LM48560_SIM_DIR" >>"$TOP/dump$1" 2>>"$TOP/warnings$1" ||
            echo "!! failed" >>"$TOP/dump$1"
        echo "--" >>"$TOP/dump$1"
        n=$((n + 1))
    done
    echo "$n" >"$TOP/reads$1"
}

# verify LOG: checks every state that a reader logged, in order. Prints the
# number of states, of states strictly between the first and the last, and
# the problems found.
verify() {
    awk -v fixed="$FIXED" -v pad="$PAD" -v writers="$WRITERS" -v sets="$SETS" '
        function problem(text) { if (problems++ < 5) print "  " FILENAME ", state " states + 1 ": " text }
        $0 == "--" {
            if (!has_fixed) problem("no fixed key")
            if (between) middle++
            states++; has_fixed = 0; between = 0; split("", seen); next
        }
        /^!! / { problem("the read failed"); next }
        /^fixed=/ {
            if (substr($0, 7) != fixed) problem("the fixed key has another value")
            if (has_fixed++) problem("the fixed key twice")
            next
        }
        /^w[0-9]+=[0-9]+:/ {
            eq = index($0, "="); colon = index($0, ":")
            key = substr($0, 1, eq - 1); v = substr($0, eq + 1, colon - eq - 1) + 0
            if (substr(key, 2) + 0 < 1 || substr(key, 2) + 0 > writers) problem("unknown key " key)
            else if (substr($0, colon + 1) != pad) problem(key " has a damaged value")
            else if (v < 1 || v > sets) problem(key " has the value " v)
            else if (seen[key]++) problem(key " twice")
            else if (v < last[key]) problem(key " went back from " last[key] " to " v)
            else { last[key] = v; if (v < sets) between = 1 }
            next
        }
        { problem("a line that no writer wrote: " substr($0, 1, 40)) }
        END { print states + 0, middle + 0, problems + 0 }' "$1"
}

k=1
while [ "$k" -le "$READERS" ]; do
    reader "$k" &
    k=$((k + 1))
done
pids=
j=1
while [ "$j" -le "$WRITERS" ]; do
    writer "$j" &
    pids="$pids $!"
    j=$((j + 1))
done
# shellcheck disable=SC2086 # the writers' process ids
wait $pids
touch "$TOP/done"
wait

assert "no writer or reader failed: $(head -n 5 "$TOP/bad" 2>/dev/null)" [ ! -s "$TOP/bad" ]
assert "no error messages: $(head -n 5 "$TOP/errors" 2>/dev/null)" [ ! -s "$TOP/errors" ]
cat "$TOP"/warnings* >"$TOP/warnings"
# A copy being written is read again once the commit is done: no reader
# takes it for damaged, nor warns.
assert "the committed store reads gave no message: $(head -n 3 "$TOP/warnings")" \
    [ ! -s "$TOP/warnings" ]
reads=0
middle=0
k=1
while [ "$k" -le "$READERS" ]; do
    for level in show dump; do
        # shellcheck disable=SC2046 # verify's three numbers
        set -- $(verify "$TOP/$level$k")
        assert "reader $k, $level: every state read is whole and in order (see above)" [ "$3" -eq 0 ]
        reads=$((reads + $1))
        middle=$((middle + $2))
    done
    k=$((k + 1))
done
# Reads that fell between the writers' first and last values show that the
# readers did run beside them.
assert "some reads saw the writers at work" [ "$middle" -gt 0 ]
echo "$reads reads of the working and committed copies, $middle during the writes"

# The final state: every writer's last value, in both copies.
assert "the last commit succeeds" "$NV" commit
"$DUMP" --committed "$LM48560_SIM_DIR" >"$TOP/final"
j=1
while [ "$j" -le "$WRITERS" ]; do
    assert "w$j ends with its last value" [ "$("$NV" get "w$j")" = "$SETS:$PAD" ]
    assert "w$j ends committed with its last value" grep -qx "w$j=$SETS:$PAD" "$TOP/final"
    j=$((j + 1))
done

finish
