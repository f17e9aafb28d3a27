#!/bin/sh
# SPDX-License-Identifier: MIT
# Failing writes are reported and lose nothing. "nvram set", "nvram commit"
# and "lm48560 write gain 1f" run while a system call fails: strace makes the
# write of the working copy's temporary file fail with ENOSPC or EIO, the
# commit's write of the copy it replaces fail with ENOSPC or EIO, or its flush
# (fdatasync) fail with EIO (strace -P picks the call by the file it acts on),
# or a folder of the store is mounted read-only; and the first commits on a
# fresh device, which make each copy file, with the same faults and a failing
# flush (fsync) of the flash folder. Each must exit with status 1 and say what
# failed, naming the file, on standard error; the committed store reads as
# the old one (the copy being written may be left damaged: the other copy is
# then read, with a warning), except where a flush failed: the copy was
# written whole by then, so it may read as the new one. The working copy is
# the one expected, no
# temporary file is left, and the same command run again without the fault
# succeeds and gives the new files.
#
# The read-only folder is a read-only bind mount in a private mount namespace
# (unshare -m, as root). Where that is not allowed, or with
# LM48560_TEST_READ_ONLY=strace, strace makes the opening of the folder's
# files for writing fail with EROFS instead.
#
#   sh io_error_test.sh BINDIR STORE_DUMP
#
# BINDIR holds lm48560 and nvram; STORE_DUMP reads the committed store. Needs
# strace. Prints the number of error
# cases tried, then "N passed, N failed".
# shellcheck disable=SC2016 # sh -c scripts in single quotes, expanded by that sh

if [ $# -ne 2 ] || [ ! -x "$1/nvram" ] || [ ! -x "$1/lm48560" ] || [ ! -x "$2" ]; then
    echo "usage: sh io_error_test.sh BINDIR STORE_DUMP" >&2
    exit 2
fi
BINDIR=$1
DUMP=$2
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
need_strace

READ_ONLY=${LM48560_TEST_READ_ONLY:-mount}
mkdir "$TOP/mnt"
if [ "$READ_ONLY" = mount ] &&
    ! unshare -m sh -c 'mount --bind -o ro "$1" "$1"' sh "$TOP/mnt" 2>/dev/null; then
    READ_ONLY=strace
fi
echo "read-only folders: $READ_ONLY"

# The starting states: "two", both committed copies (a commit writes
# nvram.0), and a working copy with changes; "fresh", a working copy and no
# committed copy (a commit makes nvram.0); "one", one committed copy and a
# working copy with changes (a commit makes nvram.1).
build_state() {
    state=$TOP/$1
    mkdir -p "$state"
    shift
    store_steps "$BINDIR/nvram" "$state" "$@" || exit 2
}
build_state two a=1 b=2 commit c=3 commit b=changed d=4
build_state fresh a=1 b=2
build_state one a=1 commit b=changed

# run SIM FAULT COMMAND...: runs a command of BINDIR on SIM under FAULT:
# "none", "ro ram" or "ro flash" (that folder read-only), or strace options
# in which @RAM@ and @FLASH@ stand for the folders. Standard error goes to
# $TOP/err.
run() {
    run_sim=$1
    run_fault=$2
    run_tool=$BINDIR/$3
    shift 3
    case $run_fault in
    none)
        LM48560_SIM_DIR=$run_sim "$run_tool" "$@"
        ;;
    "ro "*)
        run_dir=$run_sim/${run_fault#ro }
        if [ "$READ_ONLY" = mount ]; then
            LM48560_SIM_DIR=$run_sim unshare -m sh -c 'mount --bind -o ro "$1" "$1" && shift && exec "$@"' \
                sh "$run_dir" "$run_tool" "$@"
        else
            LM48560_SIM_DIR=$run_sim strace -f -o /dev/null -P "$run_dir" -P "$run_dir/.lock" \
                -P "$run_dir/.nvram.tmp" -P "$run_dir/nvram.0" -P "$run_dir/nvram.1" \
                -P "$run_dir/lm48560-regs" -P "$run_dir/lm48560.lock" \
                -e trace=openat -e inject=openat:error=EROFS "$run_tool" "$@"
        fi
        ;;
    *)
        # shellcheck disable=SC2046 # the fault's strace options, one word each
        LM48560_SIM_DIR=$run_sim strace -f -o /dev/null \
            $(echo "$run_fault" | sed "s|@RAM@|$run_sim/ram|g; s|@FLASH@|$run_sim/flash|g") "$run_tool" "$@"
        ;;
    esac >"$TOP/out" 2>"$TOP/err" </dev/null
}

# error_case NAME STATE WORKING COMMITTED FAULT COMMAND PATTERNS: runs
# COMMAND (words, the first a command of BINDIR) on STATE under FAULT. It must
# exit with status 1 and print, on standard error, a line matching each of
# PATTERNS (extended regular expressions, separated by ";"). WORKING says what
# ram/nvram must then be: "old" or "new" (as after the command without the
# fault); COMMITTED what the committed store must read as: "old" or "either".
# Then the command without the fault must give the new files ("either": the
# new committed store, its copy written again after the failed flush).
error_case() {
    name=$1
    before=$TOP/$2
    working=$3
    committed=$4
    fault=$5
    command=$6
    patterns=$7
    save "$before" old
    "$DUMP" --committed "$before" >"$TOP/old.entries" || exit 2
    rm -rf "$TOP/sim"
    cp -a "$before" "$TOP/sim"
    # shellcheck disable=SC2086 # the command's words
    assert "$name: runs without the fault" run "$TOP/sim" none $command
    save "$TOP/sim" new
    "$DUMP" --committed "$TOP/sim" >"$TOP/new.entries" || exit 2
    rm -rf "$TOP/sim"
    cp -a "$before" "$TOP/sim"
    # shellcheck disable=SC2086 # the command's words
    run "$TOP/sim" "$fault" $command
    status=$?
    message=$(cat "$TOP/err")
    assert "$name: exits with status 1, not $status" [ "$status" -eq 1 ]
    rest=$patterns
    while [ -n "$rest" ]; do
        pattern=${rest%%;*}
        case $rest in
        *\;*) rest=${rest#*;} ;;
        *) rest= ;;
        esac
        assert "$name: a line '$pattern' on standard error, not: $message" \
            grep -Eqx "$pattern" "$TOP/err"
    done
    assert "$name: ram/nvram is the $working one" same_files "$TOP/sim" "$working" ram
    "$DUMP" --committed "$TOP/sim" >"$TOP/entries" 2>"$TOP/warning"
    if ! cmp -s "$TOP/entries" "$TOP/old.entries" &&
        { [ "$committed" = old ] || ! cmp -s "$TOP/entries" "$TOP/new.entries"; }; then
        fail "$name: the committed store is the $committed one" "$(cat "$TOP/warning")"
    fi
    assert "$name: no temporary file is left" no_temp_files "$TOP/sim"
    # shellcheck disable=SC2086 # the command's words
    assert "$name: the command run again succeeds" run "$TOP/sim" none $command
    if [ "$committed" = either ]; then
        # The flush failed: the run again wrote that copy again (a
        # generation later), trusting nothing that the failed flush left.
        assert "$name: then the working copy is the new one" same_files "$TOP/sim" new ram
        assert "$name: then the committed store is the new one" \
            sh -c '"$1" --committed "$2" 2>&1 | cmp -s - "$3"' sh "$DUMP" "$TOP/sim" "$TOP/new.entries"
    else
        assert "$name: then the store files are the new ones" same_files "$TOP/sim" new
    fi
    assert "$name: then no commit is marked unfinished" no_marks "$TOP/sim"
}

# no_marks SIM: no mark of a copy being written is left in SIM's ram folder.
no_marks() {
    [ ! -e "$1/ram/.unflushed.0" ] && [ ! -e "$1/ram/.unflushed.1" ]
}

# The faults. On state "two" a commit writes flash/nvram.0 in place; on
# "fresh" and "one" it makes a copy file under the temporary name.
TMP_WRITE="-P @RAM@/.nvram.tmp -e trace=pwrite64 -e inject=pwrite64"
COPY_WRITE="-P @FLASH@/nvram.0 -e trace=pwrite64 -e inject=pwrite64"
COPY_FLUSH="-P @FLASH@/nvram.0 -e trace=fdatasync -e inject=fdatasync:error=EIO"
NEW_WRITE="-P @FLASH@/.nvram.tmp -e trace=pwrite64 -e inject=pwrite64"
NEW_FLUSH="-P @FLASH@/.nvram.tmp -e trace=fdatasync -e inject=fdatasync:error=EIO"
FOLDER_FSYNC="-P @FLASH@ -e trace=fsync -e inject=fsync:error=EIO"
NO_SPACE="No space left on device"
IO_ERROR="Input/output error"
READ_ONLY_FS="Read-only file system"
NVRAM_FAILED='lm48560: "nvram commit" failed with exit status 1'
COMMIT="nvram: cannot commit: /.*/flash"

CASES=0
while IFS='|' read -r name state working committed fault command patterns; do
    CASES=$((CASES + 1))
    error_case "$name" "$state" "$working" "$committed" "$fault" "$command" "$patterns" </dev/null
done <<EOF
set, write ENOSPC|two|old|old|$TMP_WRITE:error=ENOSPC|nvram set k=v|nvram: cannot set k: /.*/ram/.nvram.tmp: cannot write: $NO_SPACE
set, write EIO|two|old|old|$TMP_WRITE:error=EIO|nvram set k=v|nvram: cannot set k: /.*/ram/.nvram.tmp: cannot write: $IO_ERROR
unset, write ENOSPC|two|old|old|$TMP_WRITE:error=ENOSPC|nvram unset a|nvram: cannot unset a: /.*/ram/.nvram.tmp: cannot write: $NO_SPACE
set, read-only ram|two|old|old|ro ram|nvram set k=v|nvram: cannot set k: .*$READ_ONLY_FS
commit, write ENOSPC|two|old|old|$COPY_WRITE:error=ENOSPC|nvram commit|$COMMIT/nvram.0: cannot write: $NO_SPACE
commit, write EIO|two|old|old|$COPY_WRITE:error=EIO|nvram commit|$COMMIT/nvram.0: cannot write: $IO_ERROR
commit, flush EIO|two|old|either|$COPY_FLUSH|nvram commit|$COMMIT/nvram.0: cannot flush: $IO_ERROR
commit, read-only flash|two|old|old|ro flash|nvram commit|nvram: cannot commit: .*$READ_ONLY_FS
first commit, write ENOSPC|fresh|old|old|$NEW_WRITE:error=ENOSPC|nvram commit|$COMMIT/.nvram.tmp: cannot write: $NO_SPACE
first commit, flush EIO|fresh|old|old|$NEW_FLUSH|nvram commit|$COMMIT/.nvram.tmp: cannot flush: $IO_ERROR
first commit, folder flush EIO|fresh|old|either|$FOLDER_FSYNC|nvram commit|$COMMIT: cannot flush the folder: $IO_ERROR
second commit, write EIO|one|old|old|$NEW_WRITE:error=EIO|nvram commit|$COMMIT/.nvram.tmp: cannot write: $IO_ERROR
second commit, folder flush EIO|one|old|either|$FOLDER_FSYNC|nvram commit|$COMMIT: cannot flush the folder: $IO_ERROR
write gain, store write ENOSPC|two|old|old|$TMP_WRITE:error=ENOSPC|lm48560 write gain 1f|lm48560: cannot store lm48560_gain: .*$NO_SPACE
write gain, store write EIO|two|old|old|$TMP_WRITE:error=EIO|lm48560 write gain 1f|lm48560: cannot store lm48560_gain: .*$IO_ERROR
write gain, commit write ENOSPC|two|new|old|$COPY_WRITE:error=ENOSPC|lm48560 write gain 1f|$COMMIT/nvram.0: cannot write: $NO_SPACE;$NVRAM_FAILED
write gain, commit flush EIO|two|new|either|$COPY_FLUSH|lm48560 write gain 1f|$COMMIT/nvram.0: cannot flush: $IO_ERROR;$NVRAM_FAILED
write gain, read-only flash|two|new|old|ro flash|lm48560 write gain 1f|nvram: cannot commit: .*$READ_ONLY_FS;$NVRAM_FAILED
write gain, read-only ram|two|old|old|ro ram|lm48560 write gain 1f|lm48560: cannot lock register gain: .*/ram/lm48560.lock: cannot open the chip's lock file: $READ_ONLY_FS
EOF
echo "$CASES error cases tried"

# A failed write-back of another file on the flash file system is that file's:
# the commits that make the copy files, whose own writes and flushes succeed,
# succeed, whatever a flush of the whole file system (sync, syncfs) would
# report; strace makes those fail with ENOSPC, as such an error gives them.
fresh_device
for round in 1 2; do
    "$BINDIR/nvram" set "a=$round"
    check "commit $round, another file's write-back error" 0 '' '' \
        strace -f -qq -o /dev/null -e trace=sync,syncfs -e inject=sync,syncfs:error=ENOSPC \
        "$BINDIR/nvram" commit
done
restart
check "then both copies are there, the last commit read" 0 '' '2\n' "$BINDIR/nvram" get a

finish
