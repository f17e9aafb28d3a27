#!/bin/sh
# Failing writes are reported and lose nothing. "nvram set", "nvram commit"
# and "lm48560 write gain 1f" run while a system call fails: strace makes the
# write of the temporary file fail with ENOSPC or EIO, or the commit's fsync
# of the file or of the flash folder fail with EIO (strace -P picks the call
# by the file it acts on), or a folder of the store is mounted read-only. Each
# must exit with status 1 and say what failed on standard error; the committed
# copy stays byte for byte the old one (but where the folder's fsync failed:
# the file was renamed into place by then, so it is the old or the new one),
# the working copy is the one expected, no temporary file is left, and the
# same command run again without the fault succeeds.
#
# The read-only folder is a read-only bind mount in a private mount namespace
# (unshare -m, as root). Where that is not allowed, or with
# LM48560_TEST_READ_ONLY=strace, strace makes the opening of the folder's
# files for writing fail with EROFS instead.
#
#   sh io_error_test.sh BINDIR
#
# BINDIR holds lm48560 and nvram. Needs strace. Prints the number of error
# cases tried, then "N passed, N failed".
# shellcheck disable=SC2016 # sh -c scripts in single quotes, expanded by that sh

if [ $# -ne 1 ] || [ ! -x "$1/nvram" ] || [ ! -x "$1/lm48560" ]; then
    echo "usage: sh io_error_test.sh BINDIR" >&2
    exit 2
fi
BINDIR=$1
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

# The starting state: a committed copy, and a working copy with changes.
BEFORE=$TOP/before
mkdir -p "$BEFORE"
for setting in a=1 b=2 c=3 commit b=changed d=4; do
    if [ "$setting" = commit ]; then
        LM48560_SIM_DIR=$BEFORE "$BINDIR/nvram" commit
    else
        LM48560_SIM_DIR=$BEFORE "$BINDIR/nvram" set "$setting"
    fi || exit 2
done
save "$BEFORE" old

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
                -P "$run_dir/.nvram.tmp" -P "$run_dir/lm48560-regs" -P "$run_dir/lm48560.lock" \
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

# error_case NAME WORKING COMMITTED FAULT COMMAND PATTERNS: runs COMMAND
# (words, the first a command of BINDIR) under FAULT. It must exit with
# status 1 and print, on standard error, a line matching each of PATTERNS
# (extended regular expressions, separated by ";"). WORKING and COMMITTED say
# what ram/nvram and flash/nvram must then be: "old", "new" (as after the
# command without the fault) or "either". Then the command without the fault
# must give the new files.
error_case() {
    name=$1
    working=$2
    committed=$3
    fault=$4
    command=$5
    patterns=$6
    rm -rf "$TOP/sim"
    cp -a "$BEFORE" "$TOP/sim"
    # shellcheck disable=SC2086 # the command's words
    assert "$name: runs without the fault" run "$TOP/sim" none $command
    save "$TOP/sim" new
    rm -rf "$TOP/sim"
    cp -a "$BEFORE" "$TOP/sim"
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
    for level in "ram $working" "flash $committed"; do
        dir=${level% *}
        ref=$TOP/ref
        case ${level#* } in
        old) assert "$name: $dir/nvram is the old one" same_as "$TOP/sim/$dir/nvram" "$ref/old.$dir" ;;
        new) assert "$name: $dir/nvram is the new one" same_as "$TOP/sim/$dir/nvram" "$ref/new.$dir" ;;
        *)
            assert "$name: $dir/nvram is the old or the new one" \
                old_or_new "$TOP/sim/$dir/nvram" "$ref/old.$dir" "$ref/new.$dir"
            ;;
        esac
    done
    assert "$name: no temporary file is left" no_temp_files "$TOP/sim"
    # shellcheck disable=SC2086 # the command's words
    assert "$name: the command run again succeeds" run "$TOP/sim" none $command
    assert "$name: then the working copy is the new one" \
        same_as "$TOP/sim/ram/nvram" "$TOP/ref/new.ram"
    assert "$name: then the committed copy is the new one" \
        same_as "$TOP/sim/flash/nvram" "$TOP/ref/new.flash"
}

# The faults. Only the commit's fsync of the flash folder comes after the
# rename, so only there may the committed copy already be the new one.
TMP_WRITE="-P @RAM@/.nvram.tmp -e trace=write -e inject=write"
FLASH_WRITE="-P @FLASH@/.nvram.tmp -e trace=write -e inject=write"
FILE_FSYNC="-P @FLASH@/.nvram.tmp -e trace=fsync -e inject=fsync:error=EIO"
FOLDER_FSYNC="-P @FLASH@ -e trace=fsync -e inject=fsync:error=EIO"
NO_SPACE="No space left on device"
IO_ERROR="Input/output error"
READ_ONLY_FS="Read-only file system"
NVRAM_FAILED='lm48560: "nvram commit" failed with exit status 1'

CASES=0
while IFS='|' read -r name working committed fault command patterns; do
    CASES=$((CASES + 1))
    error_case "$name" "$working" "$committed" "$fault" "$command" "$patterns" </dev/null
done <<EOF
set, write ENOSPC|old|old|$TMP_WRITE:error=ENOSPC|nvram set k=v|nvram: cannot set k: $NO_SPACE
set, write EIO|old|old|$TMP_WRITE:error=EIO|nvram set k=v|nvram: cannot set k: $IO_ERROR
unset, write ENOSPC|old|old|$TMP_WRITE:error=ENOSPC|nvram unset a|nvram: cannot unset a: $NO_SPACE
set, read-only ram|old|old|ro ram|nvram set k=v|nvram: cannot set k: $READ_ONLY_FS
commit, write ENOSPC|old|old|$FLASH_WRITE:error=ENOSPC|nvram commit|nvram: cannot commit: $NO_SPACE
commit, write EIO|old|old|$FLASH_WRITE:error=EIO|nvram commit|nvram: cannot commit: $IO_ERROR
commit, fsync of the file EIO|old|old|$FILE_FSYNC|nvram commit|nvram: cannot commit: $IO_ERROR
commit, fsync of the folder EIO|old|either|$FOLDER_FSYNC|nvram commit|nvram: cannot commit: $IO_ERROR
commit, read-only flash|old|old|ro flash|nvram commit|nvram: cannot commit: $READ_ONLY_FS
write gain, store write ENOSPC|old|old|$TMP_WRITE:error=ENOSPC|lm48560 write gain 1f|lm48560: cannot store lm48560_gain: $NO_SPACE
write gain, store write EIO|old|old|$TMP_WRITE:error=EIO|lm48560 write gain 1f|lm48560: cannot store lm48560_gain: $IO_ERROR
write gain, commit write ENOSPC|new|old|$FLASH_WRITE:error=ENOSPC|lm48560 write gain 1f|nvram: cannot commit: $NO_SPACE;$NVRAM_FAILED
write gain, commit write EIO|new|old|$FLASH_WRITE:error=EIO|lm48560 write gain 1f|nvram: cannot commit: $IO_ERROR;$NVRAM_FAILED
write gain, commit fsync of the file EIO|new|old|$FILE_FSYNC|lm48560 write gain 1f|nvram: cannot commit: $IO_ERROR;$NVRAM_FAILED
write gain, commit fsync of the folder EIO|new|either|$FOLDER_FSYNC|lm48560 write gain 1f|nvram: cannot commit: $IO_ERROR;$NVRAM_FAILED
write gain, read-only flash|new|old|ro flash|lm48560 write gain 1f|nvram: cannot commit: $READ_ONLY_FS;$NVRAM_FAILED
write gain, read-only ram|old|old|ro ram|lm48560 write gain 1f|lm48560: cannot lock register gain: .*/ram/lm48560.lock: cannot open the chip's lock file: $READ_ONLY_FS
EOF
echo "$CASES error cases tried"

finish
