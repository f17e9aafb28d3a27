#!/bin/sh
# SPDX-License-Identifier: MIT
# A commit that succeeds has written and flushed its committed copy in that
# very process, also when an earlier commit wrote the copy but did not flush
# it (its fdatasync failed, or the commit was killed just before it). The
# copy then already reads as the current one, but may not be on disk: Linux
# reports a failed write-back to one fdatasync only, so a second fdatasync
# over the same pages succeeds without writing them. The next commit must
# write the copy again, though it has nothing new, and flush it. strace shows
# the pwrite64 and fdatasync calls of each run on the copy (strace -P picks
# them by file), and the test counts them: one write, one flush.
#
#   sh flush_test.sh BINDIR STORE_DUMP
#
# BINDIR holds lm48560 and nvram; STORE_DUMP reads the committed store. Needs
# strace. Prints "N passed, N failed".

if [ $# -ne 2 ] || [ ! -x "$1/nvram" ] || [ ! -x "$1/lm48560" ] || [ ! -x "$2" ]; then
    echo "usage: sh flush_test.sh BINDIR STORE_DUMP" >&2
    exit 2
fi
BINDIR=$1
DUMP=$2
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
need_strace

# flushed NAME COMMAND...: runs COMMAND (a command of BINDIR) on $SIM, which
# must succeed, write flash/nvram.0 (the copy that the cut-off commit wrote)
# once and flush it once, and leave the committed store equal to the working
# copy.
flushed() {
    flushed_name=$1
    shift
    tool=$BINDIR/$1
    shift
    LM48560_SIM_DIR=$SIM strace -f -o "$TOP/trace" -P "$SIM/flash/nvram.0" \
        -e trace=pwrite64,fdatasync "$tool" "$@" >/dev/null 2>"$TOP/err"
    flushed_status=$?
    assert "$flushed_name: succeeds (status $flushed_status): $(cat "$TOP/err")" [ "$flushed_status" -eq 0 ]
    writes=$(grep -Ec '^([0-9]+ +)?pwrite64\(.*\) += [0-9]+$' "$TOP/trace")
    flushes=$(grep -Ec '^([0-9]+ +)?fdatasync\(.*\) += 0$' "$TOP/trace")
    echo "$flushed_name: $writes write(s) and $flushes flush(es) of the copy"
    assert "$flushed_name: writes the copy once ($writes)" [ "$writes" -eq 1 ]
    assert "$flushed_name: flushes the copy once ($flushes)" [ "$flushes" -eq 1 ]
    LM48560_SIM_DIR=$SIM "$BINDIR/nvram" show >"$TOP/working"
    "$DUMP" --committed "$SIM" >"$TOP/committed"
    assert "$flushed_name: the committed store is the working copy" cmp -s "$TOP/working" "$TOP/committed"
}

# pending_store: a new $SIM whose store has two commits and a change not
# committed yet: the next commit writes flash/nvram.0.
pending_store() {
    rm -rf "$SIM"
    store_steps "$BINDIR/nvram" "$SIM" a=1 commit b=2 commit b=3 || exit 2
}

SIM=$TOP/sim
COPY="-P $SIM/flash/nvram.0 -e trace=fdatasync -e inject=fdatasync"

# The probe sees the flush of an ordinary commit.
pending_store
flushed "a commit of a change" nvram commit

# shellcheck disable=SC2086 # COPY holds strace options, one word each
for fault in error=EIO signal=SIGKILL; do
    pending_store
    LM48560_SIM_DIR=$SIM strace -f -o /dev/null $COPY:$fault "$BINDIR/nvram" commit 2>/dev/null
    status=$?
    assert "the commit with the copy's fdatasync $fault fails (status $status)" [ "$status" -ne 0 ]
    flushed "the next commit, after the copy's fdatasync $fault" nvram commit

    pending_store
    LM48560_SIM_DIR=$SIM strace -f -o /dev/null $COPY:$fault "$BINDIR/lm48560" write gain 1f \
        >/dev/null 2>&1
    status=$?
    assert "write gain with the copy's fdatasync $fault fails (status $status)" [ "$status" -ne 0 ]
    flushed "the next write gain, after the copy's fdatasync $fault" lm48560 write gain 1f
done

finish
