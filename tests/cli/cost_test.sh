#!/bin/sh
# What each sub-command costs the device, counted where it cannot be noisy:
# register transfers (the simulated chip's one-byte pread/pwrite), flash work
# (fsync and rename), store writes, and heap allocations (valgrind). A commit
# with nothing new writes nothing, but still flushes the flash folder, in case
# an earlier commit was cut off before its own flush.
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

# costs WHAT "READS WRITES FSYNCS RENAMES STORE-WRITES" COMMAND...: one check
# WHAT, which passes when COMMAND makes that many calls of each kind.
costs() {
    what=$1 want=$2
    shift 2
    strace -f -qq -o "$TOP/trace" -e trace=pread64,pwrite64,write,fsync,fdatasync,sync,syncfs,rename,renameat,renameat2 "$@" >/dev/null 2>&1
    got="$(traced 'pread64\([0-9]+, .*, 1, [0-3]\)') $(traced 'pwrite64\([0-9]+, .*, 1, [0-3]\)')"
    got="$got $(traced 'fsync|fdatasync|sync\(|syncfs') $(traced 'rename')"
    got="$got $(traced ' write\([0-9]+, "NVR1')"
    if [ "$got" = "$want" ]; then
        pass
    else
        fail "$what" "reads writes fsyncs renames store-writes: $got, expected $want"
    fi
}

"$bin/nvram" set siren_duration=0
"$bin/lm48560" write gain 0 >/dev/null
#     what                           reads writes fsyncs renames store-writes
costs "read gain"                    "1 0 0 0 0" "$bin/lm48560" read gain
costs "write no_clip 1"              "0 1 2 2 2" "$bin/lm48560" write no_clip 1
costs "write shutdown 1 (masked)"    "1 1 2 2 2" "$bin/lm48560" write shutdown 1
costs "write no_clip 1 again"        "0 1 1 0 0" "$bin/lm48560" write no_clip 1
costs "nvram commit, unchanged"      "0 0 1 0 0" "$bin/nvram" commit
costs "signal on"                    "1 1 0 1 1" "$bin/lm48560" signal on
costs "signal off"                   "0 1 0 1 1" "$bin/lm48560" signal off
costs "signal off again"             "0 1 0 0 0" "$bin/lm48560" signal off
costs "signal read"                  "0 0 0 0 0" "$bin/lm48560" signal read
costs "duration read"                "0 0 0 0 0" "$bin/lm48560" duration read
costs "nvram set"                    "0 0 0 1 1" "$bin/nvram" set k=v
costs "nvram commit"                 "0 0 2 1 1" "$bin/nvram" commit
"$bin/nvram" set siren_duration=abc
costs "signal on, timed end"         "1 2 0 2 2" "$bin/lm48560" signal on
# Three stored registers (gain, no_clip, shutdown): one write each and the
# masked write's read; the siren's "off" goes to the working copy, and
# nothing is committed.
"$bin/nvram" set siren_signal=on
costs "restore"                      "1 3 0 1 1" "$bin/lm48560" restore

# No sub-command takes memory from the heap, and neither does the runtime.
for args in "read gain" "write gain 1f" "signal on" "signal off" "signal read" \
    "duration write 0" "duration read" "restore" "bogus"; do
    # shellcheck disable=SC2086 # the arguments' words
    valgrind --trace-children=no "$bin/lm48560" $args >/dev/null 2>"$TOP/valgrind"
    if grep -q 'total heap usage: 0 allocs, 0 frees, 0 bytes allocated' "$TOP/valgrind"; then
        pass
    else
        fail "heap of lm48560 $args" "$(grep 'total heap usage' "$TOP/valgrind")"
    fi
done

finish
