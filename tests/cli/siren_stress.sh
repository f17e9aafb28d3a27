#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Random rounds of five tools at once on one simulated device, each
# switching the siren or changing register 0, against the outcome every
# round must have:
#   - bit 0 of register 0, the siren's record (in the chip lock file) and
#     siren_signal agree, and the record is whole;
#   - the siren ends as the switches that went through say: on when an
#     untimed "signal on" exited 0 (or the siren was on before) and no
#     "signal off" ran; off when no untimed "signal on" ran, every timed one
#     exited 0, and the siren was off before or a switch-off (or timed
#     switch-on) exited 0;
#   - no tool runs past 30 s.
#
#   siren_stress.sh BINDIR      (bash; strace, timeout, pgrep)
#
# A round: a fresh device, the siren switched on first or not, and five
# commands drawn from "signal on", "signal off", "write shutdown 3",
# "write shutdown 2" and "restore", started together. A round's "signal on"
# are all untimed (siren_duration unset or 0) or all timed (1 s): the
# duration is the device's. strace holds each tool back at random calls
# (pwrite64, pread64, fcntl, openat: 0 to 300 ms, once, for a few calls in a
# row, or up to 60 ms at every call from one on), so the steps interleave
# differently each round. In a quarter of the rounds one tool is also
# stopped (SIGSTOP) for 2.5 s, at a random moment or once it holds register
# 0's lock (as /proc/locks shows it); in half of the rounds one or two tools
# are held 2.5 s right after one of their first reads or writes of the
# register file. 2.5 s is past the 2 s that a lock is waited for: the others
# go on without it while the held one may hold register 0's lock, with a
# value of the register read before.
#
# Settings, from the environment:
#   LM48560_STRESS_ROUNDS  rounds (default 25, about 75 s on two cores); for
#                          a long run: LM48560_STRESS_ROUNDS=2000 (about
#                          1.7 hours)
#   LM48560_STRESS_SEED    the seed (default: from the clock); round K uses
#                          SEED+K-1, so LM48560_STRESS_SEED=S
#                          LM48560_STRESS_ROUNDS=1 draws a failed round's
#                          commands and delays again from its printed seed S
#                          (the timing can still differ)
#   LM48560_STRESS_VERBOSE set and not empty: every round is printed as a
#                          failed one is
#
# Each round is one check. A failed round prints its seed, what was drawn,
# each tool's exit status and standard error, the registers, the record and
# siren_signal.
set -u
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
tools_in "$@"
need_strace
need_tools timeout pgrep
# The tools start with the default action of the ending signals, whatever
# the suite runs with.
defsig=(env)
if env --default-signal=HUP,INT,TERM true 2>/dev/null; then
    defsig=(env "--default-signal=HUP,INT,TERM")
fi
set -m # each tool in a process group of its own, as from a terminal

seed=${LM48560_STRESS_SEED:-$((($(date +%s) ^ $$) % 1000000000))}
rounds=${LM48560_STRESS_ROUNDS:-25}
case $seed$rounds in
'' | *[!0-9]*) setup_error "LM48560_STRESS_SEED and LM48560_STRESS_ROUNDS are whole numbers" ;;
esac
echo "seed $seed, $rounds rounds"

# A tool that has not ended after this many seconds hangs.
bound=30
lock_file() { printf '%s' "$LM48560_SIM_DIR/ram/lm48560.lock"; }

# pick N: a number from 0 to N-1.
pick() { echo $(((RANDOM * 32768 + RANDOM) % $1)); }

# injections: prints strace's -e inject options for one tool, one a line:
# one to three of the four calls, each held back 0 to 300 ms at one call,
# at up to four in a row, or up to 60 ms at every call from one on.
injections() {
    local calls=(pwrite64 pread64 fcntl openat) n i j t call first
    for ((i = 3; i > 0; i--)); do # shuffled
        j=$(pick $((i + 1)))
        t=${calls[i]} calls[i]=${calls[j]} calls[j]=$t
    done
    n=$((1 + $(pick 3)))
    for ((i = 0; i < n; i++)); do
        call=${calls[i]}
        first=$((1 + $(pick 12)))
        [ "$call" = pwrite64 ] && first=$((1 + $(pick 4)))
        case $(pick 4) in
        0 | 1) echo "-e inject=$call:delay_enter=$(pick 300001):when=$first" ;;
        2) echo "-e inject=$call:delay_enter=$(pick 300001):when=$first..$((first + $(pick 4)))" ;;
        3) echo "-e inject=$call:delay_enter=$(pick 60001):when=$first+" ;;
        esac
    done
}

# args KIND: the tool's arguments for a kind of command.
args() {
    case $1 in
    on) echo signal on ;;
    off) echo signal off ;;
    w3) echo write shutdown 3 ;;
    w2) echo write shutdown 2 ;;
    restore) echo restore ;;
    esac
}

# record: the siren's record in the chip lock file: "none" (no file, or
# 16 bytes or fewer: no switch since the restart), "on TICKET" or
# "off TICKET" (the slot with the latest ticket: state byte 1, or 0 or 2),
# or "bad: WHY" for a record cut short, without its mark, or with a slot
# whose state or checksum does not add up.
record() {
    local file size b i s sum want ticket best=0 state=''
    file=$(lock_file)
    size=0
    [ -f "$file" ] && size=$(wc -c <"$file")
    if [ "$size" -le 16 ]; then
        echo none
        return
    fi
    if [ "$size" -lt 96 ]; then
        echo "bad: cut short at $size bytes"
        return
    fi
    read -r -d '' -a b < <(od -An -v -tu1 -j16 -N592 "$file") || true
    for ((i = 0; i < 80; i++)); do
        if ((i >= 48 && i < 56)); then
            continue
        fi
        if [ "${b[i]}" != 0 ]; then
            echo "bad: byte $((i + 16)) is ${b[i]}"
            return
        fi
    done
    if [ "$(printf '%s ' "${b[@]:48:8}")" != '76 77 52 56 53 54 48 1 ' ]; then
        echo "bad: no mark"
        return
    fi
    for ((s = 0; s < 16; s++)); do
        local o=$((80 + 32 * s)) empty=1
        for ((i = 0; i < 32; i++)); do
            [ "${b[o + i]:-0}" = 0 ] || empty=0
        done
        [ "$empty" = 1 ] && continue
        sum=2166136261
        for ((i = 0; i < 28; i++)); do
            sum=$((((sum ^ ${b[o + i]:-0}) * 16777619) & 0xFFFFFFFF))
        done
        want=$((${b[o + 28]:-0} | ${b[o + 29]:-0} << 8 | ${b[o + 30]:-0} << 16 | ${b[o + 31]:-0} << 24))
        if [ "$sum" -ne "$want" ] || [ "${b[o + 16]}" -gt 2 ]; then
            echo "bad: slot $s: checksum $want, expected $sum (state ${b[o + 16]})"
            return
        fi
        ticket=0
        for ((i = 7; i >= 0; i--)); do
            ticket=$(((ticket << 8) | b[o + i]))
        done
        if [ "$ticket" -ge "$best" ]; then
            best=$ticket
            state=${b[o + 16]}
        fi
    done
    case $state in
    '') echo none ;;
    1) echo "on $best" ;;
    *) echo "off $best" ;;
    esac
}

# signal_state: siren_signal ("off" when the store has none), or
# "error N" when nvram fails otherwise.
signal_state() {
    local value rc
    value=$("$NV" get siren_signal 2>/dev/null)
    rc=$?
    case $rc in
    0) printf '%s' "$value" ;;
    1) printf 'off' ;;
    *) printf 'error %s' "$rc" ;;
    esac
}

# tool_pid I: the process of tool I (strace's child); nothing before it
# began or after it ended. PIDS: the round's.
tool_pid() {
    local tracer
    tracer=$(pgrep -P "${pids[$1]}" | head -n 1)
    [ -z "$tracer" ] || pgrep -P "$tracer" | head -n 1
}

# holds_register0 PID INODE: succeeds when process PID holds register 0's
# lock, the write lock of byte 0 of the chip lock file (inode INODE), as
# /proc/locks lists it: "N: POSIX ADVISORY WRITE PID MAJ:MIN:INODE 0 0".
# The file is read whole first: read in pieces, it can change between them
# and a piece start inside a line, whose missing fields would end the suite
# (set -u) in silence.
holds_register0() {
    local f locks
    locks=$(cat /proc/locks 2>/dev/null) || return 1
    while read -r -a f; do
        [ "${#f[@]}" -ge 8 ] || continue
        [ "${f[1]}" = POSIX ] && [ "${f[3]}" = WRITE ] && [ "${f[4]}" = "$1" ] &&
            [ "${f[5]##*:}" = "$2" ] && [ "${f[6]}" = 0 ] && [ "${f[7]}" = 0 ] && return 0
    done <<<"$locks"
    return 1
}

# stop_tool I AT: stops tool I for 2.5 s, AT ms after the round began or,
# with AT "lock", once it is seen holding register 0's lock (within 2 s);
# sets DISTURBED to what happened.
stop_tool() {
    local i=$1 at=$2 tool='' inode='' tries
    if [ "$at" = lock ]; then
        for ((tries = 0; tries < 200; tries++)); do
            [ -n "$tool" ] || tool=$(tool_pid "$i")
            [ -n "$inode" ] || inode=$(stat -c %i "$(lock_file)" 2>/dev/null)
            if [ -n "$tool" ] && [ -n "$inode" ] && holds_register0 "$tool" "$inode"; then
                break
            fi
            [ -z "$tool" ] || kill -0 "$tool" 2>/dev/null || tries=200
            sleep 0.01
        done
        [ "$tries" -lt 200 ] || tool=''
        at="holding register 0's lock"
    else
        sleep "$(printf '0.%03d' "$at")"
        tool=$(tool_pid "$i")
        at="at $at ms"
    fi
    if [ -n "$tool" ] && kill -STOP "$tool" 2>/dev/null; then
        sleep 2.5
        kill -CONT "$tool" 2>/dev/null
        disturbed="tool $((i + 1)) stopped 2.5 s $at"
    else
        disturbed="tool $((i + 1)) not stopped: not found running $at"
    fi
}

# round K: one round with the seed SEED+K-1; one check.
round() {
    local k=$1 rseed=$((seed + $1 - 1)) preset timed kinds=() specs=() pids=() status=()
    local pool=(on on off w3 w2 restore)
    local i stop=-1 stop_at=0 holds=('' '' '' '' '') disturbed='' why='' started opts n call
    RANDOM=$rseed
    fresh_device
    preset=$(pick 2)
    for ((i = 0; i < 5; i++)); do
        kinds[i]=${pool[$(pick 6)]}
        specs[i]=$(injections)
    done
    # Timed or untimed, for the round's switch-ons.
    timed=$(pick 2)
    case $(pick 4) in
    1)
        # Stopped at a moment drawn, or once it holds register 0's lock.
        stop=$(pick 5) stop_at=$(pick 400)
        [ "$(pick 2)" -eq 1 ] && stop_at=lock
        ;;
    2 | 3)
        # One or two tools held 2.5 s (together) right after one of their
        # first two reads or writes of the chip's register file.
        for ((n = 1 + $(pick 2); n > 0; n--)); do
            i=$(pick 5)
            call=pread64
            [ "$(pick 2)" -eq 1 ] && call=pwrite64
            holds[i]="$call $((1 + $(pick 2)))"
        done
        for ((i = 0; i < 5; i++)); do
            [ -z "${holds[i]}" ] ||
                disturbed="${disturbed:+$disturbed, }tool $((i + 1)) held 2.5 s after its ${holds[i]}"
        done
        disturbed="$disturbed (register file calls)"
        ;;
    esac
    if [ "$preset" -eq 1 ]; then
        "$LM" signal on || setup_error "round $k: the first signal on failed"
    fi
    if [ "$timed" -eq 1 ]; then
        "$NV" set siren_duration=1
    elif [ "$(pick 2)" -eq 1 ]; then
        "$NV" set siren_duration=0
    fi
    started=$SECONDS
    for ((i = 0; i < 5; i++)); do
        opts=(-e 'trace=pwrite64,pread64,fcntl,openat')
        if [ -n "${holds[i]}" ]; then
            opts+=(-P "$LM48560_SIM_DIR/ram/lm48560-regs"
                -e "inject=${holds[i]% *}:delay_exit=2500000:when=${holds[i]#* }")
        else
            # shellcheck disable=SC2206 # the options, one word each
            opts+=(${specs[i]})
        fi
        # shellcheck disable=SC2046 # the arguments, one word each
        timeout -k 5 "$bound" strace -f -qq -o /dev/null "${opts[@]}" \
            "${defsig[@]}" "$LM" $(args "${kinds[i]}") \
            >"$TOP/out.$i" 2>"$TOP/err.$i" &
        pids[i]=$!
    done
    [ "$stop" -lt 0 ] || stop_tool "$stop" "$stop_at"
    for ((i = 0; i < 5; i++)); do
        wait "${pids[i]}"
        status[i]=$?
    done

    # ---- The outcome ----
    local regs0 bit rec rec_on='' sig sig_on='' hung=''
    regs0=$(regs)
    bit=$((0x${regs0%% *} & 1))
    rec=$(record)
    # siren_signal follows the record lazily: a switch that found the store
    # held by another tool's commit left it, and the next siren command
    # brings it up, as this one does.
    "$LM" signal read >/dev/null 2>&1
    sig=$(signal_state)
    for ((i = 0; i < 5; i++)); do
        case ${status[i]} in
        124 | 137) hung="$hung $((i + 1))" ;;
        esac
    done
    [ -z "$hung" ] || why="$why; tool(s)$hung ran past ${bound} s"
    case $rec in
    bad:*) why="$why; record $rec" ;;
    on*) rec_on=1 ;;
    *) rec_on=0 ;;
    esac
    case $regs0 in
    0[0-3]' 00 00 00') ;;
    *) why="$why; registers $regs0: only bits 0 and 1 of register 0 can be set" ;;
    esac
    case $sig in
    on) sig_on=1 ;;
    off) sig_on=0 ;;
    *) why="$why; siren_signal cannot be read ($sig)" ;;
    esac
    if [ "${rec_on:-$bit}" != "$bit" ] || [ "${sig_on:-$bit}" != "$bit" ]; then
        why="$why; bit 0 of register 0, the record and siren_signal disagree"
    fi
    # Which switches went through decides the siren's end. An untimed
    # switch-on that exited 0 and was not overtaken, or the first one, with
    # no switch-off in the round (a failed one may still have silenced the
    # chip): on, since a write keeps bit 0 and a restore switches off only
    # before any switch is recorded, which then says it was overtaken.
    # No untimed switch-on and every timed one exited 0: each timed one
    # ended off or was followed by a switch that did, so off; from a siren
    # switched on first, that needs a switch-off or timed switch-on that
    # exited 0.
    local n_off=0 n_on=0 on_ok=0 on_stands=0 off_ok=0
    for ((i = 0; i < 5; i++)); do
        case ${kinds[i]} in
        on)
            # One that a later request overtook (a restore that found no
            # switch yet recorded, say) says so, and fixes nothing.
            n_on=$((n_on + 1))
            if [ "${status[i]}" -eq 0 ]; then
                on_ok=$((on_ok + 1))
                grep -q 'overtook this one' "$TOP/err.$i" || on_stands=$((on_stands + 1))
            fi
            ;;
        off)
            n_off=$((n_off + 1))
            [ "${status[i]}" -eq 0 ] && off_ok=$((off_ok + 1))
            ;;
        esac
    done
    local want=''
    if [ "$timed" -eq 0 ] && [ "$n_off" -eq 0 ] && { [ "$preset" -eq 1 ] || [ "$on_stands" -gt 0 ]; }; then
        want=1
    elif { [ "$timed" -eq 1 ] || [ "$n_on" -eq 0 ]; } && [ "$on_ok" -eq "$n_on" ] &&
        { [ "$preset" -eq 0 ] || [ $((on_ok * timed + off_ok)) -gt 0 ]; }; then
        want=0
    fi
    case $want in
    1) ended_on=$((ended_on + 1)) ;;
    0) ended_off=$((ended_off + 1)) ;;
    esac
    case $disturbed in
    *' 2.5 s '*) stops=$((stops + 1)) ;;
    esac
    if [ -n "$want" ] && [ "$bit" -ne "$want" ]; then
        why="$why; the siren ended $([ "$bit" -eq 1 ] && echo on || echo off), expected $([ "$want" -eq 1 ] && echo on || echo off)"
    fi
    if [ -z "$why" ]; then
        pass
        [ -n "${LM48560_STRESS_VERBOSE:-}" ] || return
        echo "round $k (seed $rseed): passed, expected end: ${want:-any}"
    else
        fail "round $k (seed $rseed)" "${why#; }"
    fi
    printf '  siren on first: %s; switch-ons: %s; %s\n' "$([ "$preset" -eq 1 ] && echo yes || echo no)" \
        "$([ "$timed" -eq 1 ] && echo 'timed, 1 s' || echo untimed)" "${disturbed:-no tool stopped or held}"
    for ((i = 0; i < 5; i++)); do
        printf '  tool %d: lm48560 %s -> %s' "$((i + 1))" "$(args "${kinds[i]}")" "${status[i]}"
        [ -z "${holds[i]}" ] && printf '   (strace %s)' "$(printf '%s' "${specs[i]}" | tr '\n' ' ')"
        echo
        [ -s "$TOP/err.$i" ] && sed 's/^/      /' "$TOP/err.$i"
    done
    printf '  registers %s, record %s, siren_signal %s; %d s\n' "$regs0" "$rec" "$sig" $((SECONDS - started))
}

ended_on=0 ended_off=0 stops=0
for ((k = 1; k <= rounds; k++)); do
    round "$k"
done
echo "rounds whose switches fix the siren's end: $ended_on on, $ended_off off; a tool stopped or held in $stops"
finish
