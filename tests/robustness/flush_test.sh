#!/bin/sh
# A commit that succeeds has flushed its committed copy to disk, also when an
# earlier commit renamed the new file into place but did not flush the flash
# folder (its fsync failed, or the commit was killed just before it). The
# committed copy then already holds the new contents, but the rename may not
# be on disk yet: the next commit must still flush the folder before it
# reports success, though it has nothing to write. strace shows the fsync
# calls of each run on the flash folder (strace -P picks them by the folder).
#
#   sh flush_test.sh BINDIR
#
# BINDIR holds lm48560 and nvram. Needs strace. Prints "N passed, N failed".

if [ $# -ne 1 ] || [ ! -x "$1/nvram" ] || [ ! -x "$1/lm48560" ]; then
    echo "usage: sh flush_test.sh BINDIR" >&2
    exit 2
fi
BINDIR=$1
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
need_strace

# flushed NAME COMMAND...: runs COMMAND (a command of BINDIR) on $SIM, which
# must succeed, flush the flash folder, and leave the committed copy equal to
# the working copy.
flushed() {
    flushed_name=$1
    shift
    tool=$BINDIR/$1
    shift
    LM48560_SIM_DIR=$SIM strace -f -o "$TOP/trace" -P "$SIM/flash" -e trace=fsync \
        "$tool" "$@" >/dev/null 2>"$TOP/err"
    flushed_status=$?
    assert "$flushed_name: succeeds (status $flushed_status): $(cat "$TOP/err")" [ "$flushed_status" -eq 0 ]
    assert "$flushed_name: flushes the flash folder" grep -Eq '^([0-9]+ +)?fsync\(.*\) += 0$' "$TOP/trace"
    assert "$flushed_name: the committed copy is the working copy" \
        cmp -s "$SIM/ram/nvram" "$SIM/flash/nvram"
}

# pending_store: a new $SIM whose store has keys committed and a change not
# committed yet.
pending_store() {
    rm -rf "$SIM"
    for setting in a=1 b=2 commit b=3; do
        if [ "$setting" = commit ]; then
            LM48560_SIM_DIR=$SIM "$BINDIR/nvram" commit
        else
            LM48560_SIM_DIR=$SIM "$BINDIR/nvram" set "$setting"
        fi || exit 2
    done
}

SIM=$TOP/sim
FOLDER="-P $SIM/flash -e trace=fsync -e inject=fsync"

# The probe sees the flush of an ordinary commit.
pending_store
flushed "a commit of a change" nvram commit

# shellcheck disable=SC2086 # FOLDER holds strace options, one word each
for fault in error=EIO signal=SIGKILL; do
    pending_store
    LM48560_SIM_DIR=$SIM strace -f -o /dev/null $FOLDER:$fault "$BINDIR/nvram" commit 2>/dev/null
    status=$?
    assert "the commit with the folder's fsync $fault fails (status $status)" [ "$status" -ne 0 ]
    flushed "the next commit, after the folder's fsync $fault" nvram commit

    pending_store
    LM48560_SIM_DIR=$SIM strace -f -o /dev/null $FOLDER:$fault "$BINDIR/lm48560" write gain 1f \
        >/dev/null 2>&1
    status=$?
    assert "write gain with the folder's fsync $fault fails (status $status)" [ "$status" -ne 0 ]
    flushed "the next write gain, after the folder's fsync $fault" lm48560 write gain 1f
done

finish
