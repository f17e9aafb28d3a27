#!/bin/sh
# SPDX-License-Identifier: MIT
# A crash at any step of a change leaves the store whole. Each change (a set,
# an unset, a commit, a revert, from a few starting states) runs under strace,
# which kills it with SIGKILL on entry to its Nth call of one system call, for
# every N and every call that changes files or could be cut short (openat,
# mkdir, write, pwrite, ftruncate, fsync, fdatasync, close, rename, unlink and
# their variants). After each crash: the working copy is byte for byte the old
# or the new file (or missing, where the old one was); the committed store, as
# the store reads it (the newest sound copy), holds the old or the new
# entries, never a damaged store (a copy that was being written may be torn,
# with a warning); and the same change run again completes, gives the new
# files and leaves no temporary file: a later run cleans up what a crash left.
# (A commit killed between its copy's write and the end of its flushes leaves
# the mark of that copy in the ram folder: the commit run again writes the
# copy again, a generation later, so that its committed store, not its bytes,
# must be the new one.)
# A run not killed (N past the last call) ends the enumeration of that call.
#
# Then writes cut short by the file size limit (ulimit -f, in 512-byte
# blocks) at several sizes below the new file's: with SIGXFSZ killing the
# change, and with SIGXFSZ ignored so that write fails with EFBIG and nvram
# reports it (without blaming the store's own size limit, which the store is
# far below). The store files stay the old ones (a copy being written may be
# cut short: the committed store still reads as the old one), and a later run
# cleans up.
#
#   sh crash_test.sh BINDIR STORE_DUMP kill|limit
#
# "kill" runs the crashes under strace (which it needs), "limit" the file size
# limits. Prints the crash points tried per change, then "N passed, N failed".
# shellcheck disable=SC2016 # sh -c scripts in single quotes, expanded by that sh

if [ $# -ne 3 ] || [ ! -x "$1/nvram" ] || [ ! -x "$2" ] ||
    { [ "$3" != kill ] && [ "$3" != limit ]; }; then
    echo "usage: sh crash_test.sh BINDIR STORE_DUMP kill|limit" >&2
    exit 2
fi
NV=$1/nvram
DUMP=$2
MODE=$3
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
if [ "$MODE" = kill ]; then
    need_strace
fi

# The calls to crash at; "?" lets strace pass over a name this machine's
# kernel does not have.
CALLS="openat mkdir write pwrite64 ftruncate fsync fdatasync close ?rename renameat ?renameat2
    unlink unlinkat"
# More calls of one kind than any change makes: the enumeration is stuck.
MAX_CALLS=100
VALUE=$(pad 300)

# Starting states, each built in SIM by its function.
# committed: keys a to e, the working copy equal to the committed one.
committed() {
    for key in a b c d e; do
        LM48560_SIM_DIR=$1 "$NV" set "$key=$key-$VALUE" || return 1
    done
    LM48560_SIM_DIR=$1 "$NV" commit
}
# restarted: committed, then a restart: no working copy.
restarted() {
    committed "$1" && rm -rf "$1/ram"
}
# pending: committed, then changes not committed yet.
pending() {
    committed "$1" && LM48560_SIM_DIR=$1 "$NV" set "b=changed-$VALUE" &&
        LM48560_SIM_DIR=$1 "$NV" set "f=f-$VALUE"
}
# pending_twice: both committed copies, then changes not committed yet: the
# commit writes nvram.0 in place.
pending_twice() {
    pending "$1" && LM48560_SIM_DIR=$1 "$NV" commit && LM48560_SIM_DIR=$1 "$NV" set "g=g-$VALUE"
}
# damaged_older: both committed copies, a restart, and the older copy
# damaged (its checksum): a commit writes it whole in place.
damaged_older() {
    pending "$1" && LM48560_SIM_DIR=$1 "$NV" commit && rm -rf "$1/ram" &&
        printf 'XXXX' | dd of="$1/flash/nvram.0" bs=1 seek=8 conv=notrunc 2>/dev/null
}
# uncommitted: a working copy that was never committed: no committed copy.
uncommitted() {
    LM48560_SIM_DIR=$1 "$NV" set "a=a-$VALUE" && LM48560_SIM_DIR=$1 "$NV" set "b=b-$VALUE"
}
# large: committed keys of about 16 KiB in all, for the size limit.
large() {
    big=$(pad 3000)
    for key in a b c d e; do
        LM48560_SIM_DIR=$1 "$NV" set "$key=$big" || return 1
    done
    LM48560_SIM_DIR=$1 "$NV" commit
}
# large_pending: small committed copies, and a working copy of about 16 KiB.
large_pending() {
    for value in a b; do
        LM48560_SIM_DIR=$1 "$NV" set "a=$value" && LM48560_SIM_DIR=$1 "$NV" commit || return 1
    done
    big=$(pad 3000)
    for key in b c d e f; do
        LM48560_SIM_DIR=$1 "$NV" set "$key=$big" || return 1
    done
}

# quietly COMMAND...: COMMAND without its standard error.
quietly() {
    "$@" 2>/dev/null
}

# committed_is SIM REF: succeeds when the committed store of SIM reads as the
# entries in REF (a sound copy, or a damaged one beside a sound one with the
# store's warning; counted in TORN).
committed_is() {
    "$DUMP" --committed "$1" >"$TOP/committed" 2>"$TOP/warning" && cmp -s "$TOP/committed" "$2" || return 1
    if [ -s "$TOP/warning" ]; then
        grep -q '^store_dump: warning: .* is damaged: read .* instead' "$TOP/warning" || return 1
        TORN=$((TORN + 1))
    fi
}

# prepare NAME STATE OPERATION...: builds STATE in $TOP/NAME.before, runs the
# operation there in a copy to get the new files, and keeps both as the
# references NAME.old and NAME.new, with the committed store's entries in
# NAME.old.entries and NAME.new.entries.
prepare() {
    name=$1
    state=$2
    shift 2
    rm -rf "$TOP/$name.before" "$TOP/sim"
    mkdir -p "$TOP/$name.before"
    assert "$name: state $state is built" "$state" "$TOP/$name.before"
    save "$TOP/$name.before" "$name.old"
    "$DUMP" --committed "$TOP/$name.before" >"$TOP/ref/$name.old.entries"
    cp -a "$TOP/$name.before" "$TOP/sim"
    # (Standard error: a damaged copy's warning.)
    assert "$name: the operation completes" quietly env LM48560_SIM_DIR="$TOP/sim" "$NV" "$@"
    save "$TOP/sim" "$name.new"
    "$DUMP" --committed "$TOP/sim" >"$TOP/ref/$name.new.entries"
    for file in "$TOP/ref/$name".new.*[!s]; do
        assert "$name: reference $file is a sound store file" sh -c '"$1" "$2" >/dev/null' sh "$DUMP" "$file"
    done
}

# after_crash NAME WHAT OPERATION...: the checks after a crash of the
# operation in $TOP/sim, then the same operation again.
after_crash() {
    name=$1
    what=$2
    shift 2
    ref=$TOP/ref/$name
    assert "$name, $what: the working copy is the old or the new one" \
        old_or_new "$TOP/sim/ram/nvram" "$ref.old.ram" "$ref.new.ram"
    if ! committed_is "$TOP/sim" "$ref.old.entries" && ! committed_is "$TOP/sim" "$ref.new.entries"; then
        fail "$name, $what: the committed store is the old or the new one" "$(cat "$TOP/warning")"
    fi
    if ! no_temp_files "$TOP/sim"; then
        LEFTOVERS=$((LEFTOVERS + 1))
    fi
    marked=''
    if [ -e "$TOP/sim/ram/.unflushed.0" ] || [ -e "$TOP/sim/ram/.unflushed.1" ]; then
        marked=yes
    fi
    assert "$name, $what: the operation run again completes" \
        quietly env LM48560_SIM_DIR="$TOP/sim" "$NV" "$@"
    assert "$name, $what: then the working copy is the new one" \
        same_as "$TOP/sim/ram/nvram" "$ref.new.ram"
    if [ -n "$marked" ]; then
        assert "$name, $what: then the copy left unflushed is written again, the store the new one" \
            sh -c '"$1" --committed "$2" 2>&1 | cmp -s - "$3"' sh "$DUMP" "$TOP/sim" "$ref.new.entries"
    else
        assert "$name, $what: then the committed copies are the new ones" \
            same_files "$TOP/sim" "$name.new" flash
    fi
    assert "$name, $what: then no temporary file is left" no_temp_files "$TOP/sim"
    assert "$name, $what: then no commit is marked unfinished" \
        sh -c '[ ! -e "$1/.unflushed.0" ] && [ ! -e "$1/.unflushed.1" ]' sh "$TOP/sim/ram"
}

# crash_everywhere NAME STATE OPERATION...
crash_everywhere() {
    name=$1
    prepare "$@"
    shift 2
    points=0
    detail=
    for call in $CALLS; do
        n=1
        while [ "$n" -le "$MAX_CALLS" ]; do
            rm -rf "$TOP/sim"
            cp -a "$TOP/$name.before" "$TOP/sim"
            LM48560_SIM_DIR=$TOP/sim strace -f -o /dev/null -e trace="$call" \
                -e inject="$call:signal=SIGKILL:when=$n" "$NV" "$@" >"$TOP/out" 2>&1
            status=$?
            if [ "$status" -ne 137 ]; then
                assert "$name: without a crash at ${call#\?} $n it completes: $(cat "$TOP/out")" \
                    [ "$status" -eq 0 ]
                assert "$name: without a crash, the working copy is the new one" \
                    same_as "$TOP/sim/ram/nvram" "$TOP/ref/$name.new.ram"
                assert "$name: without a crash, the committed copies are the new ones" \
                    same_files "$TOP/sim" "$name.new" flash
                break
            fi
            after_crash "$name" "killed at ${call#\?} $n" "$@"
            n=$((n + 1))
        done
        assert "$name: fewer than $MAX_CALLS calls of ${call#\?}" [ "$n" -le "$MAX_CALLS" ]
        if [ "$n" -gt 1 ]; then
            detail="$detail, ${call#\?} $((n - 1))"
        fi
        points=$((points + n - 1))
    done
    echo "$name: $points crash points (${detail#, })"
    TOTAL=$((TOTAL + points))
}

# size_limits NAME STATE OPERATION...: the operation under file size limits.
size_limits() {
    name=$1
    prepare "$@"
    shift 2
    size=$(wc -c <"$TOP/ref/$name.new.$LEVEL")
    if [ "$(head -c 4 "$TOP/ref/$name.new.$LEVEL")" = NVR2 ]; then
        # A copy file is longer than its copy: the limits cut the copy.
        size=$(od -An -v -tu1 -j 4 -N 4 "$TOP/ref/$name.new.$LEVEL" |
            awk '{ print 16 + $1 + 256 * ($2 + 256 * ($3 + 256 * $4)) }')
    fi
    size=$((size + 0))
    tried=0
    for blocks in 1 $((size / 4 / 512)) $((size / 2 / 512)) $(((size - 1) / 512)); do
        for xfsz in default ignored; do
            rm -rf "$TOP/sim"
            cp -a "$TOP/$name.before" "$TOP/sim"
            # The shell's own note of the signal goes to /dev/null.
            {
                (
                    if [ "$xfsz" = ignored ]; then trap '' XFSZ; fi
                    # shellcheck disable=SC3045 # ulimit -c: dash, bash and busybox sh have it
                    ulimit -c 0
                    ulimit -f "$blocks"
                    LM48560_SIM_DIR=$TOP/sim exec "$NV" "$@"
                ) >"$TOP/out" 2>&1
                status=$?
            } 2>/dev/null
            what="limit $((blocks * 512)) bytes, SIGXFSZ $xfsz"
            if [ "$xfsz" = default ]; then
                assert "$name, $what: killed by SIGXFSZ (status $status)" [ "$status" -gt 128 ]
            else
                assert "$name, $what: status 1 (status $status)" [ "$status" -eq 1 ]
                assert "$name, $what: a message says what failed: $(cat "$TOP/out")" \
                    grep -q '^nvram: cannot [a-z]' "$TOP/out"
                # The store is far below its own size limit: the file system
                # refused the write.
                assert "$name, $what: the message does not blame the store's size limit: $(cat "$TOP/out")" \
                    sh -c '! grep -q "size limit" "$1"' sh "$TOP/out"
                assert "$name, $what: no temporary file is left" no_temp_files "$TOP/sim"
            fi
            assert "$name, $what: the working copy is the old one" \
                same_as "$TOP/sim/ram/nvram" "$TOP/ref/$name.old.ram"
            assert "$name, $what: the committed store is the old one" \
                committed_is "$TOP/sim" "$TOP/ref/$name.old.entries"
            after_crash "$name" "$what" "$@"
            tried=$((tried + 1))
        done
    done
    echo "$name: $tried writes cut short by the file size limit"
    TOTAL=$((TOTAL + tried))
}

TOTAL=0
LEFTOVERS=0
TORN=0
if [ "$MODE" = kill ]; then
    crash_everywhere set-new committed set "new=new-$VALUE"
    crash_everywhere set-replace committed set "c=other-$VALUE"
    crash_everywhere unset committed unset d
    crash_everywhere set-after-restart restarted set "new=new-$VALUE"
    crash_everywhere commit pending commit
    crash_everywhere commit-in-place pending_twice commit
    crash_everywhere commit-repair damaged_older commit
    crash_everywhere first-commit uncommitted commit
    crash_everywhere revert pending revert
else
    # LEVEL: the store file whose size the limits are taken from.
    LEVEL=ram
    size_limits set-large large set "f=$(pad 3000)"
    LEVEL=flash.0
    size_limits commit-large large_pending commit
fi
if [ "$MODE" = kill ]; then
    echo "$TOTAL crash points tried; $LEFTOVERS left a temporary file, each removed by the next run;" \
        "$TORN read the current copy past a damaged one (torn by the crash, or damaged before)"
else
    echo "$TOTAL writes cut short; $LEFTOVERS left a temporary file, each removed by the next run"
fi

finish
