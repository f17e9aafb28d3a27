#!/bin/sh
# SPDX-License-Identifier: MIT
# What each sub-command costs the device, counted where it cannot be noisy:
# register transfers (the simulated chip's one-byte pread/pwrite), flash work
# (fsync of a folder or a file, and any sync or syncfs, counted together; fdatasync;
# rename, unlink in the flash folder), writes of the working copy and of a
# committed copy, and heap allocations (valgrind). A commit writes one
# committed copy in place and flushes it once (fdatasync, then fsync); only
# the first two commits on a fresh device make a copy file (renamed into
# place) and flush the folder (fsync, never syncfs). A commit with nothing new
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
    # One file per process (-ff): with two at work at once (a switch-on and
    # its guardian's start, whose loader reads with pread64), a shared trace
    # splits a call into "<unfinished ...>" and "<... resumed>" lines.
    rm -f "$TOP"/trace.*
    strace -ff -qq -y -o "$TOP/trace" -e trace=pread64,pwrite64,write,fsync,fdatasync,sync,syncfs,rename,renameat,renameat2,unlink,unlinkat "$@" >/dev/null 2>&1
    cat "$TOP"/trace.* >"$TOP/trace"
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
# The masked write of shutdown reads the register first (and, once a switch
# of the siren is recorded, bit 0 once more, to put it as the record says).
# Every switch reads bit 0 back after its chip step, for the same.
#     what                           reads writes fsyncs fdatasyncs renames unlinks working copies
costs "read gain"                    "1 0 0 0 0 0 0 0" "$bin/lm48560" read gain
costs "write no_clip 1"              "0 1 2 1 2 0 1 1" "$bin/lm48560" write no_clip 1
costs "write shutdown 1 (masked)"    "1 1 1 1 1 0 1 1" "$bin/lm48560" write shutdown 1
costs "write no_clip 1 again"        "0 1 2 1 0 0 0 0" "$bin/lm48560" write no_clip 1
costs "nvram commit, unchanged"      "0 0 2 1 0 0 0 0" "$bin/nvram" commit
costs "signal on"                    "2 1 0 0 1 0 1 0" "$bin/lm48560" signal on
costs "signal off"                   "1 1 0 0 1 0 1 0" "$bin/lm48560" signal off
costs "signal off again"             "1 1 0 0 0 0 0 0" "$bin/lm48560" signal off
costs "signal read"                  "0 0 0 0 0 0 0 0" "$bin/lm48560" signal read
costs "duration read"                "0 0 0 0 0 0 0 0" "$bin/lm48560" duration read
costs "nvram set"                    "0 0 0 0 1 0 1 0" "$bin/nvram" set k=v
costs "nvram commit"                 "0 0 1 1 0 0 0 1" "$bin/nvram" commit
# (A second: the guardian, which the trace follows too, leaves the timed
# end to the tool, 0.2 s before its own.)
"$bin/nvram" set siren_duration=1
costs "signal on, timed end"         "3 2 0 0 2 0 2 0" "$bin/lm48560" signal on
# Restore after a switch since the restart leaves the siren's bit alone:
# three stored registers (gain, no_clip, shutdown), one write each, and the
# masked write's read of shutdown, then bit 0 read back. The state as the
# record says goes to the working copy, and nothing is committed.
"$bin/nvram" set siren_signal=on
costs "restore after a switch"       "2 3 0 0 1 0 1 0" "$bin/lm48560" restore
# At start-up: the same three writes, and one read of shutdown, whose bit 0
# is written clear and bits 4 to 7 kept, then bit 0 read back.
restart
set_regs 0 0 0 0
"$bin/nvram" set siren_signal=on
costs "restore at start-up"          "2 3 0 0 1 0 1 0" "$bin/lm48560" restore
# Nothing stored: one read of register 0, no write of a clear bit 0, and bit 0
# read back.
restart
set_regs 0 0 0 0
"$bin/nvram" unset lm48560_shutdown
"$bin/nvram" unset lm48560_no_clip
"$bin/nvram" unset lm48560_gain
"$bin/nvram" set siren_signal=on
costs "restore, nothing stored"      "2 0 0 0 1 0 1 0" "$bin/lm48560" restore

# The first two commits on a fresh device make the copy files (the lm48560
# commands above ran the first two commits of theirs).
fresh_device
"$bin/nvram" set k=1
costs "first commit"                 "0 0 2 1 1 0 0 1" "$bin/nvram" commit
"$bin/nvram" set k=2
costs "second commit"                "0 0 2 1 1 0 0 1" "$bin/nvram" commit
"$bin/nvram" set k=3
costs "third commit"                 "0 0 1 1 0 0 0 1" "$bin/nvram" commit

# A store of the single-file layout (its file has the working copy's format):
# the first commit, with nothing new, moves it to a copy and removes it.
fresh_device
"$bin/nvram" set k=1
mkdir -p "$FLASH" && cp "$RAM/nvram" "$FLASH/nvram" && restart
costs "commit of the single-file layout" "0 0 2 1 1 1 0 1" "$bin/nvram" commit

# A read after a restart checks both committed copies whole, but reads no
# more of them than their headers and payloads: under 4 KiB for 10 keys.
fresh_device
for key in 0 1 2 3 4 5 6 7 8 9; do
    "$bin/nvram" set "key_$key=value of key $key"
done
"$bin/nvram" commit && "$bin/nvram" set key_0=changed && "$bin/nvram" commit && restart
strace -f -qq -y -o "$TOP/trace" -e trace=pread64,read "$bin/nvram" get key_9 >/dev/null 2>&1
read_bytes=$(grep -E '^[0-9 ]*(pread64|read)\([0-9]+<[^>]*/flash/nvram\.[01]>' "$TOP/trace" |
    sed 's/.* = //' | awk '{ sum += $1 } END { print sum + 0 }')
copies_read=$(grep -c -E 'pread64\([0-9]+<[^>]*/flash/nvram\.[01]>, "NVR2' "$TOP/trace")
if [ "$copies_read" -eq 2 ] && [ "$read_bytes" -gt 0 ] && [ "$read_bytes" -lt 4096 ]; then
    pass
else
    fail "get after a restart, 10 keys" "$read_bytes bytes read of the copies, $copies_read headers"
fi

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
