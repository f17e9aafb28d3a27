# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# shellcheck disable=SC2154,SC2034 # settings from ./run, and results for it
# One power cut of ./run, which sources this file: boot the guest, kill qemu
# at the chosen moment, then check the file system and what the store holds.
# It reads ./run's settings (build, image, kernel, firmware, fstype,
# writeback, max_delay, host_nvram, sim, log) and sets what ./run reads
# (result, torn, where, held, qemu_pid, boot_total, boots).
# fsck_within OPTIONS WORST WHAT: e2fsck OPTIONS on the image; an exit status
# above WORST makes the cut an error, reported as WHAT with e2fsck's words.
fsck_within() {
    local status=0
    e2fsck "$1" "$image" >"$build/fsck.log" 2>&1 || status=$?
    [ "$status" -le "$2" ] && return 0
    result=error
    echo "FILE SYSTEM: $3 (e2fsck $1 exit status $status)"
    sed 's/^/    /' "$build/fsck.log"
    return 1
}

# cut NAME: boots the guest of NAME.cpio from the disk, with the loop going on
# from round held+1, kills qemu a random delay after the first
# acknowledgement, checks the disk and what the store holds. Prints the cut's
# line without its number; sets result (same, next, lost, damaged, error),
# torn (yes or empty) and held (the round the store holds now).
cut() {
    local start_ns pid delay aim size acked last found status word
    torn='' where=''
    rm -f "$log"
    start_ns=$(date +%s%N)
    qemu-system-x86_64 -accel tcg -nodefaults -no-user-config -m 128 -display none -no-reboot \
        "${firmware[@]}" -kernel "$kernel" -initrd "$build/$1.cpio" -serial "file:$log" \
        -drive "file=$image,format=raw,if=none,id=flash,cache=unsafe" \
        -device virtio-blk-pci,drive=flash \
        -append "console=ttyS0 quiet panic=-1 printk.devkmsg=on printk.time=0 pc_fs=$fstype pc_writeback=$writeback pc_start=$((held + 1))" \
        </dev/null >"$build/qemu.out" 2>&1 &
    pid=$!
    qemu_pid=$pid
    # Until the first acknowledgement (the boot and one round), or the
    # guest's end.
    local boot_ms=''
    while ! grep -q '^powercut: acked ' "$log" 2>/dev/null; do
        if [ -z "$boot_ms" ] && grep -q '^powercut: loop from' "$log" 2>/dev/null; then
            boot_ms=$(ms_since "$start_ns")
        fi
        if ! kill -0 "$pid" 2>/dev/null || [ "$(ms_since "$start_ns")" -gt 300000 ]; then
            kill -KILL "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            qemu_pid=''
            result=error
            echo "ERROR: no acknowledgement from the guest (console: $log)"
            tail -n 5 "$log" | sed 's/^/    /'
            return
        fi
        sleep 0.05
    done
    [ -n "$boot_ms" ] || boot_ms=$(ms_since "$start_ns")
    boot_total=$((boot_total + boot_ms))
    boots=$((boots + 1))
    # Half the cuts anywhere in the rounds, after 0 to MAX_DELAY_MS; the
    # others aimed at a commit (most of a round is its sets): after 0 to
    # MAX_DELAY_MS/2, the moment the next "commit N" line is out, and 0 to
    # 10 ms more (a commit takes 10 to 20 ms).
    if [ $((RANDOM % 2)) -eq 0 ]; then
        delay=$((RANDOM % (max_delay + 1)))
        aim=''
    else
        delay=$((RANDOM % (max_delay / 2 + 1)))
        aim=$((RANDOM % 11))
    fi
    pause "$delay"
    if [ -n "$aim" ]; then
        size=$(stat -c %s "$log")
        timeout 10 grep -q -m 1 '^powercut: commit ' < <(tail -c +$((size + 1)) --pid="$pid" -f "$log") ||
            true
        pause "$aim"
    fi
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    qemu_pid=''
    if grep -q '^powercut: FAIL' "$log"; then
        result=error
        echo "ERROR: $(grep '^powercut: FAIL' "$log" | head -n 1)"
        return
    fi
    acked=$(sed -n 's/^powercut: acked \([0-9]*\)\r\{0,1\}$/\1/p' "$log" | tail -n 1)
    last=$(grep -a '^powercut: \(commit\|acked\) ' "$log" | tail -n 1 | tr -d '\r')
    if [ "${last% *}" = "powercut: commit" ]; then
        where="in commit ${last##* }"
    else
        where="in round $((acked + 1))'s sets"
    fi
    printf 'delay %4d ms%s, acked %d, cut %s: ' "$delay" "${aim:+ + next commit + $aim ms}" "$acked" "$where"

    # The file system: the journal replayed (1: errors mended), then clean.
    fsck_within -fy 1 "the replay failed" || return
    fsck_within -fn 0 "not clean after the replay" || return

    # The flash folder's files, out of the image, into a new simulated device.
    rm -rf "$sim"
    mkdir -m 0700 "$sim"
    mkdir -m 0700 "$sim/ram" "$sim/flash"
    while IFS= read -r word; do
        debugfs -R "rdump /$word $sim/flash" "$image" >/dev/null 2>&1
        [ -e "$sim/flash/$word" ] || die "debugfs could not dump /$word"
    done < <(debugfs -R 'ls -p /' "$image" 2>/dev/null |
        awk -F/ 'NF >= 7 && $6 != "." && $6 != ".." && $6 != "lost+found" { print $6 }')

    status=0
    LM48560_SIM_DIR=$sim "$host_nvram" show >"$build/show.out" 2>"$build/show.err" || status=$?
    # Standard error may say that one copy is damaged and the other was
    # read; anything else there is a failure of its own.
    local other=''
    if [ "$status" -eq 0 ] && [ -s "$build/show.err" ]; then
        if grep -q 'warning: .*damaged' "$build/show.err"; then
            torn=yes
        else
            other=yes
        fi
    fi
    pc_show "$acked" >"$build/expected"
    if [ -n "$other" ]; then
        result=error
        found="UNEXPECTED on standard error: $(head -n 1 "$build/show.err")"
    elif [ "$status" -eq 0 ] && cmp -s "$build/show.out" "$build/expected"; then
        result=same
        held=$acked
        found='= acked'
    else
        pc_show $((acked + 1)) >"$build/expected"
        if [ "$status" -eq 0 ] && cmp -s "$build/show.out" "$build/expected"; then
            result=next
            held=$((acked + 1))
            found='= acked+1'
        elif [ "$status" -eq 3 ]; then
            result=damaged
            found="DAMAGED: $(head -n 1 "$build/show.err")"
        else
            result=lost
            if [ "$status" -ne 0 ]; then
                found="LOST: nvram show exit status $status: $(head -n 1 "$build/show.err")"
            elif [ ! -s "$build/show.out" ]; then
                found='LOST: the store is empty'
            else
                found="LOST: the store holds $(grep -m 1 -o '^pc_round=[0-9]*' "$build/show.out" ||
                    echo 'something else'), $(wc -c <"$build/show.out") bytes"
            fi
        fi
    fi
    echo "$found${torn:+, warning: $(head -n 1 "$build/show.err")}"
}
