#!/bin/sh
# SPDX-License-Identifier: MIT
# The store's files as the tools find them: damaged or truncated copies
# (reported, never read as "no value"), the way back with revert, bit rot in
# one committed copy, the single-file layout, a file system that needs
# repair, and links, FIFOs and folders of others in place of its files.
#
#   sh cli_store_test.sh BINDIR
#
# BINDIR holds lm48560 and nvram. What the command-line suites need and take
# (a device's own chip with LM48560_TEST_CHIP=i2c, a checker with
# LM48560_TEST_WRAPPER), and their helpers: cli_common.sh. Prints a line for
# each failed check and then "N passed, N failed"; the exit status is non-zero
# when a check failed.
# shellcheck disable=SC2059 # the cases' values and rewritten bytes are printf formats too

# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
tools_in "$@"
chip_from_env
# shellcheck source=tests/cli/cli_common.sh
. "$(dirname "$0")/cli_common.sh"

# ---- A damaged store -----------------------------------------------------------

# A damaged working copy, and a damaged committed store with no sound copy
# (both copies, or the single-file layout's): exit status 3 for nvram, 1 for
# lm48560, and nothing read as "no value". A store holding k=v: the working
# copy "NVR1", length 4, checksum, "k" NUL "v" NUL; a copy "NVR2", length 4,
# checksum, generation, "k" NUL "v" NUL. "both" damages nvram.0 and nvram.1
# (two commits), "single" the single-file layout's flash/nvram.
#   level    byte  change
while read -r level at change; do
    fresh_device
    "$NV" set k=v
    case $level in
    working) files=$RAM/nvram ;;
    both)
        "$NV" commit && "$NV" set k=v2 && "$NV" commit && restart
        files="$FLASH/nvram.0 $FLASH/nvram.1"
        ;;
    single)
        mkdir -p "$FLASH" && cp "$RAM/nvram" "$FLASH/nvram" && restart
        files=$FLASH/nvram
        ;;
    esac
    for file in $files; do
        rewrite "$file" "$at" "$change"
        cp "$file" "$file.before"
    done
    what="$level store, byte $at: $change"
    if [ "$change" = keep ]; then
        check "$what" 0 '' 'v\n' "$NV" get k
        continue
    fi
    check "$what: nvram get" 3 '*damage*' '' "$NV" get k
    check "$what: nvram show" 3 '*damage*' '' "$NV" show
    check "$what: nvram set" 3 '*damage*' '' "$NV" set j=1
    check "$what: nvram commit" 3 '*damage*' '' "$NV" commit
    check "$what: write gain" 1 'lm48560: *damage*' '*' "$LM" write gain 1f
    check "$what: still damaged" 3 '*damage*' '' "$NV" get k
    for file in $files; do
        assert "$what: ${file##*/} is as it was" cmp -s "$file" "$file.before"
    done
done <<'EOF'
single   0     keep
single   0     flip
single   4     flip
single   8     flip
single   14    flip
single   last  drop
both     0     flip
both     8     flip
both     12    flip
both     last  flip
working  14    flip
EOF

# The texts, and the way back: revert starts again from the committed copy,
# or sets every damaged committed file aside, under a name never taken
# before, and starts the store empty.
fresh_device
"$NV" set k=1 && "$NV" commit && "$NV" set k=2 && "$NV" commit
rewrite "$RAM/nvram" 14 flip
check "damaged working copy: the text" 3 \
    "nvram: cannot read k: the NVRAM store file $RAM/nvram is damaged ('nvram revert' starts again from the committed copy)" \
    '' "$NV" get k
check "damaged working copy: revert" 0 '' '' "$NV" revert
check "damaged working copy: reverted" 0 '' '2\n' "$NV" get k
for round in 1 2; do
    suffix=.damaged
    [ "$round" -eq 1 ] || suffix=.damaged.$round
    rewrite "$FLASH/nvram.0" 4 flip
    rewrite "$FLASH/nvram.1" 4 flip
    check "both copies damaged, round $round: the text" 3 \
        "nvram: cannot read k: the NVRAM store's committed copies $FLASH/nvram.0 and $FLASH/nvram.1 are damaged ('nvram revert' sets them aside and starts the store empty)" \
        '' "$NV" get k
    check "both copies damaged, round $round: revert" 0 \
        "nvram: no committed copy was sound: set aside $FLASH/nvram.0 as nvram.0$suffix, $FLASH/nvram.1 as nvram.1$suffix; the store starts empty" \
        '' "$NV" revert
    check "both copies damaged, round $round: empty" 0 '' '' "$NV" show
    assert "both copies damaged, round $round: set aside" \
        test -f "$FLASH/nvram.0$suffix" -a -f "$FLASH/nvram.1$suffix"
    [ "$round" -eq 2 ] || cp "$FLASH/nvram.0.damaged" "$TOP/aside"
    check "both copies damaged, round $round: the store is usable" 0 '' '' \
        sh -c '"$1" set k=1 && "$1" commit && "$1" set k=2 && "$1" commit' sh "$NV"
    restart
done
assert "a file set aside is never written over" cmp -s "$FLASH/nvram.0.damaged" "$TOP/aside"
fresh_device
"$NV" set k=v
mkdir -p "$FLASH" && cp "$RAM/nvram" "$FLASH/nvram" && restart
rewrite "$FLASH/nvram" 8 flip
check "damaged single-file copy: revert" 0 \
    "nvram: no committed copy was sound: set aside $FLASH/nvram as nvram.damaged; the store starts empty" \
    '' "$NV" revert
check "damaged single-file copy: then empty and usable" 0 '' '' \
    sh -c '"$1" set k=w && "$1" commit && [ "$("$1" get k)" = w ]' sh "$NV"

# Bit rot in one committed copy: the store reads the other (the newer copy
# damaged: the last commit is lost), and the next commit, even with nothing
# new, rewrites the damaged copy. A read checks both copies whole, so that
# every read warns, naming both files, whichever copy is damaged and in
# whatever part. nvram.0 holds k=1 (generation 1), nvram.1 k=22
# (generation 2).
#   copy  byte  change  value read  warns
while read -r copy at change value warns; do
    fresh_device
    "$NV" set k=1 && "$NV" commit && "$NV" set k=22 && "$NV" commit && restart
    other=$((1 - copy))
    case $change in
    empty) : >"$FLASH/nvram.$copy" ;;
    *) rewrite "$FLASH/nvram.$copy" "$at" "$change" ;;
    esac
    what="nvram.$copy, byte $at: $change"
    warning="nvram: warning: the NVRAM store's committed copy $FLASH/nvram.$copy is damaged: read $FLASH/nvram.$other instead (the last commit may be lost; the next commit rewrites the damaged copy)"
    [ "$warns" = yes ] || warning=''
    check "$what: nvram get" 0 "$warning" "$value\\n" "$NV" get k
    check "$what: lm48560 warns too" 0 "${warning:+lm48560: warning: ${warning#nvram: warning: }}" '*' \
        "$LM" signal read
    check "$what: nvram commit" 0 "$warning" '' "$NV" commit
    assert "$what: the damaged copy file is rewritten whole" \
        [ "$(wc -c <"$FLASH/nvram.$copy")" -eq 65540 ]
    check "$what: then both copies are sound" 0 '' "$value\\n" "$NV" get k
    check "$what: and a change commits" 0 '' '' sh -c '"$1" set k=3 && "$1" commit' sh "$NV"
    restart
    check "$what: after a restart" 0 '' '3\n' "$NV" get k
done <<'EOF'
1     0     flip   1   yes
1     4     flip   1   yes
1     8     flip   1   yes
1     12    flip   1   yes
1     16    flip   1   yes
1     last  flip   1   yes
1     -     empty  1   yes
0     0     flip   22  yes
0     4     flip   22  yes
0     8     flip   22  yes
0     12    flip   22  yes
0     16    flip   22  yes
0     last  flip   22  yes
0     -     empty  22  yes
EOF

# A flipped bit in the newest copy's generation can make it look the older:
# the read must still find it damaged and say so before it takes the older
# copy, whose k the lost commit had removed. nvram.0 holds generation 3 (k
# unset), nvram.1 generation 2.
for flip in '12 2' '15 128'; do
    fresh_device
    "$NV" set k=1 && "$NV" commit && "$NV" set x=1 && "$NV" commit &&
        "$NV" unset k && "$NV" commit && restart
    at=${flip% *}
    rewrite "$FLASH/nvram.0" "$at" flip "${flip#* }"
    what="generation byte $at of the newest copy, bit ${flip#* } flipped"
    check "$what: the newest copy is damaged, the older read with a warning" 0 \
        "nvram: warning: the NVRAM store's committed copy $FLASH/nvram.0 is damaged: read $FLASH/nvram.1 instead (the last commit may be lost; the next commit rewrites the damaged copy)" \
        'k=1\nx=1\n' "$NV" show
done

# The single-file layout (flash/nvram, with the working copy's format) reads
# as it is, and the first commit, with a working copy or without, moves it to
# nvram.0 and removes it.
for working in no yes; do
    fresh_device
    "$NV" set k=v
    mkdir -p "$FLASH" && cp "$RAM/nvram" "$FLASH/nvram" && restart
    check "single-file layout: read" 0 '' 'v\n' "$NV" get k
    [ "$working" = no ] || "$NV" set j=w
    check "single-file layout, working copy $working: commit" 0 '' '' "$NV" commit
    assert "single-file layout, working copy $working: moved" \
        test -f "$FLASH/nvram.0" -a ! -e "$FLASH/nvram"
    restart
    check "single-file layout, working copy $working: after a restart" 0 '' 'v\n' "$NV" get k
done

# A kernel's EUCLEAN (a file system that needs repair) is a failure of the
# call, exit status 1 with the file, not a damaged store.
if command -v strace >/dev/null 2>&1 && strace -f -o /dev/null true 2>/dev/null; then
    # Both copies there: the commit writes nvram.0 in place.
    for call in pwrite64:write fdatasync:flush; do
        fresh_device
        "$NV" set k=1 && "$NV" commit && "$NV" set k=2 && "$NV" commit && "$NV" set k=3
        check "commit, ${call%:*} fails with EUCLEAN" 1 \
            "nvram: cannot commit: $FLASH/nvram.0: cannot ${call#*:}: Structure needs cleaning" '' \
            strace -f -qq -o /dev/null -e trace="${call%:*}" -e inject="${call%:*}:error=EUCLEAN" \
            "$BINDIR/nvram" commit
    done
    "$NV" commit && restart
    check "get, reading a copy fails with EUCLEAN" 1 \
        "nvram: cannot read k: $FLASH/nvram.0: cannot read: Structure needs cleaning" '' \
        strace -f -qq -o /dev/null -P "$FLASH/nvram.0" -e trace=pread64 -e inject=pread64:error=EUCLEAN \
        "$BINDIR/nvram" get k
else
    skip_missing "EUCLEAN from the kernel: strace is missing or cannot trace here"
fi

# ---- Store files and folders that are not the store's own -----------------------

# A symbolic link in place of a store file is never followed (the file it
# points to stays as it was), and a FIFO, a device or a folder is refused at
# once (never waited on). Each case: a store with two commits and a change,
# then the thing in place of FILE, then "nvram set" and "nvram commit", each
# with its exit status, and the file that the failure names.
#   file             thing    set  commit  failing file
[ "$CHIP" = sim ] && while read -r file thing set_status commit_status failing; do
    fresh_device
    "$NV" set k=1 && "$NV" commit && "$NV" set k=2 && "$NV" commit && "$NV" set k=3
    target=$TOP/outside
    printf 'outside\n' >"$target"
    rm -rf "${LM48560_SIM_DIR:?}/$file"
    case $thing in
    link) ln -s "$target" "$LM48560_SIM_DIR/$file" ;;
    fifo) mkfifo "$LM48560_SIM_DIR/$file" ;;
    folder) mkdir "$LM48560_SIM_DIR/$file" ;;
    esac
    case $thing in
    link) text="$LM48560_SIM_DIR/$failing is a symbolic link: the store does not follow links" ;;
    *) text="$LM48560_SIM_DIR/$failing is not a regular file: the store refuses it" ;;
    esac
    what="$thing at $file"
    if [ "$set_status" -eq 0 ]; then
        check "$what: nvram set" 0 '' '' timeout 10 "$BINDIR/nvram" set k=4
    else
        check "$what: nvram set" 1 "nvram: cannot set k: $text" '' timeout 10 "$BINDIR/nvram" set k=4
    fi
    if [ "$commit_status" -eq 0 ]; then
        check "$what: nvram commit" 0 '' '' timeout 10 "$BINDIR/nvram" commit
    else
        check "$what: nvram commit" 1 "nvram: cannot commit: $text" '' \
            timeout 10 "$BINDIR/nvram" commit
    fi
    assert "$what: the file outside is as it was" [ "$(cat "$target")" = outside ]
done <<'EOF'
ram/nvram        link    1  1  ram/nvram
ram/.nvram.tmp   link    0  0  -
ram/.lock        link    1  1  ram/.lock
flash/nvram.0    link    0  1  flash/nvram.0
flash/nvram.1    link    0  1  flash/nvram.1
ram/nvram        fifo    1  1  ram/nvram
flash/nvram.0    fifo    0  1  flash/nvram.0
ram/.lock        fifo    1  1  ram/.lock
flash/nvram.1    folder  0  1  flash/nvram.1
EOF

# A folder of the store (or the simulated device's own) that another user
# owns or may write to, or that is a symbolic link, is refused by nvram and
# lm48560 alike (on the host the simulated chip lives in the ram folder).
if [ "$CHIP" = sim ]; then
    #   folder  change
    while read -r folder change; do
        fresh_device
        "$NV" set k=v
        dir=$LM48560_SIM_DIR${folder#.}
        case $change in
        nobody)
            if [ "$(id -u)" -ne 0 ]; then
                skip "$folder of another user: only root can give it away"
                continue
            fi
            chown nobody "$dir"
            text="$dir: the folder belongs to user $(id -u nobody), not to user 0 who runs this"
            ;;
        link)
            mv "$dir" "$dir.real"
            ln -s "$dir.real" "$dir"
            text="$dir is a symbolic link: the folder must be a real one"
            ;;
        *)
            chmod "$change" "$dir"
            text="$dir: the folder can be written by others than its owner (mode $change): chmod go-w"
            ;;
        esac
        what="$folder, $change"
        check "$what: nvram get" 1 "nvram: cannot read k: $text" '' "$NV" get k
        check "$what: nvram commit" 1 "nvram: cannot commit: $text" '' "$NV" commit
        check "$what: lm48560 signal off" 1 "lm48560: signal off: *$text*" '' "$LM" signal off
        check "$what: lm48560 read gain" 1 "lm48560: *$text*" '' "$LM" read gain
    done <<'EOF'
/ram    nobody
/flash  nobody
.       nobody
/ram    0777
/flash  0770
.       0777
/ram    link
EOF
    # Another user's folder that the user who runs the tools cannot even
    # look into: the ownership is the cause given, not the failed mkdir.
    if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1; then
        fresh_device
        "$NV" set k=v
        chmod 0711 "$TOP"
        text="$LM48560_SIM_DIR: the folder belongs to user 0, not to user $(id -u nobody) who runs this"
        # The tools themselves: a wrapper's files are root's, out of nobody's reach.
        as_nobody() {
            setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$@"
        }
        check "root's 0700 folder, as nobody: nvram get" 1 "nvram: cannot read k: $text" '' \
            as_nobody "$BINDIR/nvram" get k
        check "root's 0700 folder, as nobody: lm48560 read gain" 1 "lm48560: *$text*" '' \
            as_nobody "$BINDIR/lm48560" read gain
        chmod 0700 "$TOP"
    elif [ "$(id -u)" -eq 0 ]; then
        skip_missing "root's folder as another user: setpriv is needed"
    else
        skip "root's folder as another user: needs root"
    fi
fi

finish
