#!/bin/sh
# SPDX-License-Identifier: MIT
# What each sub-command costs the device, counted where it cannot be noisy:
# register transfers (the simulated chip's one-byte pread/pwrite), flash work
# (fsync of a folder or a file and syncfs, counted together; fdatasync;
# rename, unlink in the flash folder), writes of the working copy and of a
# committed copy, and heap allocations (valgrind). A commit writes one
# committed copy in place and flushes it once (fdatasync, then fsync); only
# the first two commits on a fresh device make a copy file (renamed into
# place) and flush the folder (fsync and syncfs). A commit with nothing new
# writes nothing, but still flushes the current copy and the folder, in case
# an earlier commit was cut off before its own flushes (with nothing to write
# back, they cost next to nothing).
#
#   cost_test.sh BINDIR        (needs strace and valgrind)
bin=$1
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
need_strace
need_tools valgrind
# One simulated device for all the runs, one after another.
fresh_device

# traced PATTERN: lines of the last trace that match.
traced() {
    grep -c -E "$1" "$TOP/trace"
}

# costs WHAT "READS WRITES FSYNCS FDATASYNCS RENAMES UNLINKS WORKING COPIES"
# COMMAND...: one check WHAT, which passes when COMMAND makes that many calls
# of each kind (UNLINKS: files removed from the flash folder; WORKING, COPIES: writes of the
# working copy and of a committed copy).
costs() {
    what=$1 want=$2
    shift 2
    strace -f -qq -y -o "$TOP/trace" -e trace=pread64,pwrite64,write,fsync,fdatasync,sync,syncfs,rename,renameat,renameat2,unlink,unlinkat "$@" >/dev/null 2>&1
    got="$(traced 'pread64\([0-9]+<[^>]*>, .*, 1, [0-3]\)') $(traced 'pwrite64\([0-9]+<[^>]*>, .*, 1, [0-3]\)')"
    got="$got $(traced '(^| )(fsync|sync|syncfs)\(') $(traced 'fdatasync') $(traced 'rename')"
    got="$got $(traced 'unlink(at)?\(([0-9]+<)?[^,]*/flash[/>,].* = 0$')"
    got="$got $(traced 'write64\([0-9]+<[^>]*>, "NVR1') $(traced 'write64\([0-9]+<[^>]*>, "NVR2')"
    if [ "$got" = "$want" ]; then
        pass
    else
        fail "$what" "reads writes fsyncs fdatasyncs renames unlinks working copies: $got, expected $want"
    fi
}

"$bin/nvram" set siren_duration=0
"$bin/lm48560" write gain 0 >/dev/null
# The masked write of shutdown reads the register first; a value whose bit 0
# is not the siren's recorded state (1 against no switch: off) reads bit 0
# back once more after it.
#     what                           reads writes fsyncs fdatasyncs renames unlinks working copies
costs "read gain"                    "1 0 0 0 0 0 0 0" "$bin/lm48560" read gain
costs "write no_clip 1"              "0 1 3 1 2 0 1 1" "$bin/lm48560" write no_clip 1
costs "write shutdown 1 (masked)"    "2 1 1 1 1 0 1 1" "$bin/lm48560" write shutdown 1
costs "write no_clip 1 again"        "0 1 2 1 0 0 0 0" "$bin/lm48560" write no_clip 1
costs "nvram commit, unchanged"      "0 0 2 1 0 0 0 0" "$bin/nvram" commit
costs "signal on"                    "1 1 0 0 1 0 1 0" "$bin/lm48560" signal on
costs "signal off"                   "0 1 0 0 1 0 1 0" "$bin/lm48560" signal off
costs "signal off again"             "0 1 0 0 0 0 0 0" "$bin/lm48560" signal off
costs "signal read"                  "0 0 0 0 0 0 0 0" "$bin/lm48560" signal read
costs "duration read"                "0 0 0 0 0 0 0 0" "$bin/lm48560" duration read
costs "nvram set"                    "0 0 0 0 1 0 1 0" "$bin/nvram" set k=v
costs "nvram commit"                 "0 0 1 1 0 0 0 1" "$bin/nvram" commit
"$bin/nvram" set siren_duration=abc
costs "signal on, timed end"         "1 2 0 0 2 0 2 0" "$bin/lm48560" signal on
# Restore after a switch since the restart leaves the siren's bit alone:
# three stored registers (gain, no_clip, shutdown), one write each, and the
# masked write's read of shutdown; the stored 0x1 has bit 0 set while the
# record says off, so bit 0 is read back once more. The state as the record
# says goes to the working copy, and nothing is committed.
"$bin/nvram" set siren_signal=on
costs "restore after a switch"       "2 3 0 0 1 0 1 0" "$bin/lm48560" restore
# At start-up: the same three writes, and one read of shutdown, whose bit 0
# is written clear and bits 4 to 7 kept.
restart
set_regs 0 0 0 0
"$bin/nvram" set siren_signal=on
costs "restore at start-up"          "1 3 0 0 1 0 1 0" "$bin/lm48560" restore
# Nothing stored: one read of register 0, and no write of a clear bit 0.
restart
set_regs 0 0 0 0
"$bin/nvram" unset lm48560_shutdown
"$bin/nvram" unset lm48560_no_clip
"$bin/nvram" unset lm48560_gain
"$bin/nvram" set siren_signal=on
costs "restore, nothing stored"      "1 0 0 0 1 0 1 0" "$bin/lm48560" restore

# The first two commits on a fresh device make the copy files (the lm48560
# commands above ran the first two commits of theirs).
fresh_device
"$bin/nvram" set k=1
costs "first commit"                 "0 0 3 1 1 0 0 1" "$bin/nvram" commit
"$bin/nvram" set k=2
costs "second commit"                "0 0 3 1 1 0 0 1" "$bin/nvram" commit
"$bin/nvram" set k=3
costs "third commit"                 "0 0 1 1 0 0 0 1" "$bin/nvram" commit

# A store of the single-file layout (its file has the working copy's format):
# the first commit, with nothing new, moves it to a copy and removes it.
fresh_device
"$bin/nvram" set k=1
mkdir -p "$FLASH" && cp "$RAM/nvram" "$FLASH/nvram" && restart
costs "commit of the single-file layout" "0 0 3 1 1 1 0 1" "$bin/nvram" commit

# No sub-command takes memory from the heap, and neither does the runtime.
for args in "read gain" "write gain 1f" "signal on" "signal off" "signal read" \
    "duration write 0" "duration read" "restore" "status" "write gain zz" "--help" "bogus"; do
    # shellcheck disable=SC2086 # the arguments' words
    valgrind --trace-children=no "$bin/lm48560" $args >/dev/null 2>"$TOP/valgrind"
    if grep -q 'total heap usage: 0 allocs, 0 frees, 0 bytes allocated' "$TOP/valgrind"; then
        pass
    else
        fail "heap of lm48560 $args" "$(grep 'total heap usage' "$TOP/valgrind")"
    fi
done

finish
