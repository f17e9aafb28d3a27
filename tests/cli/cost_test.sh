#!/bin/sh
# What each sub-command costs the device, counted where it cannot be noisy:
# register transfers (the simulated chip's one-byte pread/pwrite), flash work
# (fsync and rename), store writes, and heap allocations (valgrind). A commit
# with nothing new writes nothing, but still flushes the flash folder, in case
# an earlier commit was cut off before its own flush.
#
#   cost_test.sh BINDIR        (needs strace and valgrind)
bin=$1
for tool in strace valgrind; do
    command -v $tool >/dev/null || { echo "cost_test.sh: $tool is needed"; exit 77; }
done
top=$(mktemp -d) || exit 2
trap 'rm -rf "$top"' EXIT
passed=0
failed=0
LM48560_SIM_DIR=$top/device
export LM48560_SIM_DIR

# count PATTERN: lines of the last trace that match.
count() {
    grep -c -E "$1" "$top/trace"
}

# expect WHAT "READS WRITES FSYNCS RENAMES STORE-WRITES" COMMAND...
expect() {
    what=$1 want=$2
    shift 2
    strace -f -qq -o "$top/trace" -e trace=pread64,pwrite64,write,fsync,fdatasync,sync,syncfs,rename,renameat,renameat2 "$@" >/dev/null 2>&1
    got="$(count 'pread64\([0-9]+, .*, 1, [0-3]\)') $(count 'pwrite64\([0-9]+, .*, 1, [0-3]\)')"
    got="$got $(count 'fsync|fdatasync|sync\(|syncfs') $(count 'rename')"
    got="$got $(count ' write\([0-9]+, "NVR1')"
    if [ "$got" = "$want" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $what: reads writes fsyncs renames store-writes: $got, expected $want"
    fi
}

"$bin/nvram" set siren_duration=0
"$bin/lm48560" write gain 0 >/dev/null
#      what                          reads writes fsyncs renames store-writes
expect "read gain"                   "1 0 0 0 0" "$bin/lm48560" read gain
expect "write no_clip 1"             "0 1 2 2 2" "$bin/lm48560" write no_clip 1
expect "write shutdown 1 (masked)"   "1 1 2 2 2" "$bin/lm48560" write shutdown 1
expect "write no_clip 1 again"       "0 1 1 0 0" "$bin/lm48560" write no_clip 1
expect "nvram commit, unchanged"     "0 0 1 0 0" "$bin/nvram" commit
expect "signal on"                   "1 1 0 1 1" "$bin/lm48560" signal on
expect "signal off"                  "0 1 0 1 1" "$bin/lm48560" signal off
expect "signal off again"            "0 1 0 0 0" "$bin/lm48560" signal off
expect "signal read"                 "0 0 0 0 0" "$bin/lm48560" signal read
expect "duration read"               "0 0 0 0 0" "$bin/lm48560" duration read
expect "nvram set"                   "0 0 0 1 1" "$bin/nvram" set k=v
expect "nvram commit"                "0 0 2 1 1" "$bin/nvram" commit
"$bin/nvram" set siren_duration=abc
expect "signal on, timed end"        "1 2 0 2 2" "$bin/lm48560" signal on

# No sub-command takes memory from the heap, and neither does the runtime.
for args in "read gain" "write gain 1f" "signal on" "signal off" "signal read" \
    "duration write 0" "duration read" "bogus"; do
    # shellcheck disable=SC2086
    valgrind --trace-children=no "$bin/lm48560" $args >/dev/null 2>"$top/valgrind"
    if grep -q 'total heap usage: 0 allocs, 0 frees, 0 bytes allocated' "$top/valgrind"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: heap of lm48560 $args: $(grep 'total heap usage' "$top/valgrind")"
    fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
