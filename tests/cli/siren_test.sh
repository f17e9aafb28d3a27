#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The siren against everything else on the device: a store lock held by
# another process, every signal that ends a process, later switch-ons and
# switch-offs, and processes that change register 0 or one register at once.
# The siren must sound when asked and stop when told, and the chip and the
# store must end agreeing.
#
#   siren_test.sh BINDIR      (bash for job control; strace, flock, pgrep)
#
# Races are forced, not left to luck: strace holds one write of a tool back
# (delay_enter), and the other process runs inside that window. Times are
# chosen with half a second or more to spare.
set -u
bin=$1
LM=$bin/lm48560
NV=$bin/nvram
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
need_strace
need_tools flock pgrep
set -m # background jobs keep SIGINT and SIGQUIT, as when started from a terminal

# state: the stored siren state, "(none)" without one.
state() {
    "$NV" get siren_signal 2>/dev/null || printf '(none)'
}

# committed KEY: KEY's value in the committed copy, as after a restart.
committed() {
    rm -rf "$TOP/restarted"
    mkdir -p "$TOP/restarted/ram"
    cp -r "$LM48560_SIM_DIR/flash" "$TOP/restarted/flash"
    LM48560_SIM_DIR=$TOP/restarted "$NV" get "$1" 2>/dev/null || printf '(none)'
}

# wait_for WHAT COMMAND...: waits up to 5 s for COMMAND to succeed.
wait_for() {
    local what=$1 tries=0
    shift
    until "$@"; do
        tries=$((tries + 1))
        if [ "$tries" -ge 50 ]; then
            echo "siren_test.sh: gave up waiting for $what" >&2
            return 1
        fi
        sleep 0.1
    done
}

is_on() { [ "$(state)" = on ]; }
lock_file_made() { [ -e "$LM48560_SIM_DIR/ram/lm48560.lock" ]; }

# held SYSCALL N COMMAND...: runs COMMAND in the background with its Nth call
# of SYSCALL held back 1.5 s. A tool's first pwrite64 is its register write;
# its first flock takes the store's lock, to store what it wrote.
# HOLD_US sets another time, in microseconds.
held() {
    local call=$1 n=$2
    shift 2
    strace -f -o /dev/null -e trace="$call" \
        -e inject="$call":delay_enter="${HOLD_US:-1500000}":when="$n" "$@" &
}

# ---- No store lock stands before a silent chip ---------------------------------

# A process holds the store's lock (a slow flash, a stopped process): the
# switch-off silences the chip at once and records "off" once it can.
fresh_device
"$LM" signal on
flock "$RAM/.lock" sleep 3 &
holder=$!
sleep 0.3
"$LM" signal off &
off=$!
sleep 0.7
expect "store locked: signal off silences the chip at once" '00 00 00 00' "$(regs)"
assert "store locked: signal off waits to record off" kill -0 "$off"
wait "$off"
expect "store locked: signal off's status" 0 "$?"
expect "store locked: off recorded" off "$(state)"
wait "$holder"

# The same for the end of a timed switch-on.
fresh_device
"$NV" set siren_duration=1
"$LM" signal on &
on=$!
wait_for "the switch-on" is_on
flock "$RAM/.lock" sleep 3 &
holder=$!
sleep 1.5
expect "store locked: the timed end silences the chip at once" '00 00 00 00' "$(regs)"
wait "$on"
expect "store locked: the timed switch-on's status" 0 "$?"
expect "store locked: the timed end records off" off "$(state)"
wait "$holder"

# A process stuck while it holds the siren's lock (here: signal off, held 6 s
# in its record write, pwrite 2) keeps signal on waiting 2 s at the most: the
# siren sounds, and the tool says it switched without the lock.
fresh_device
HOLD_US=6000000 held pwrite64 2 "$LM" signal off
wait_for "the held switch-off" lock_file_made
sleep 0.5
start=$SECONDS
check "siren's lock held too long: signal on" 1 \
    "lm48560: signal on: another process has held register 0's lock in $RAM/lm48560.lock too long*: switched without it" \
    '' "$LM" signal on
expect "siren's lock held too long: the siren sounds" '01 00 00 00' "$(regs)"
assert "siren's lock held too long: signal on waited 2 s, not 6" [ $((SECONDS - start)) -le 4 ]
wait %%

# A switch-on that holds the siren's lock (held 1.5 s in its record write,
# after its chip step): signal off silences the chip before it waits for the
# lock, then records off under it, and the siren ends off. (Its second
# silencing, under the lock, is what "on beside off" below needs.)
fresh_device
held pwrite64 2 "$LM" signal on
on=$!
wait_for "the held switch-on's chip write" eval '[ "$(regs)" = "01 00 00 00" ]'
"$LM" signal off &
off=$!
sleep 0.4
expect "siren's lock held: signal off silences the chip at once" '00 00 00 00' "$(regs)"
assert "siren's lock held: signal off waits for the lock" kill -0 "$off"
wait "$off"
expect "siren's lock held: signal off's status" 0 "$?"
wait "$on"
expect "siren's lock held: signal on's status" 0 "$?"
expect "siren's lock held: registers" '00 00 00 00' "$(regs)"
expect "siren's lock held: state" off "$(state)"

# ---- Every signal that ends a process ends the wait cleanly --------------------

# SIGTERM, SIGINT and SIGHUP inside the switch steps: signal_test.sh. An
# emulator (LM48560_TEST_EMULATED, set for cross builds run by qemu-user)
# keeps some real-time signals for itself and cannot pass them on.
realtime='RTMIN+1 RTMAX'
if [ -n "${LM48560_TEST_EMULATED:-}" ]; then
    skip "real-time signals under an emulator"
    realtime=''
fi
for sig in QUIT USR1 USR2 ALRM PIPE XCPU XFSZ VTALRM PROF SYS $realtime; do
    fresh_device
    "$NV" set siren_duration=3600
    "$LM" signal on &
    on=$!
    wait_for "the switch-on" is_on
    kill -s "$sig" "$on"
    wait "$on"
    status=$?
    expect "SIG$sig ends the wait: status" "$((128 + $(kill -l "$sig")))" "$status"
    expect "SIG$sig ends the wait: registers" '00 00 00 00' "$(regs)"
    expect "SIG$sig ends the wait: state" off "$(state)"
done

# An ignored signal stays ignored, and one that does not end a process does
# not shorten the wait.
for sig in USR1 WINCH CHLD; do
    fresh_device
    "$NV" set siren_duration=2
    start=$SECONDS
    (
        trap '' USR1
        exec "$LM" signal on
    ) &
    on=$!
    wait_for "the switch-on" is_on
    kill -s "$sig" "$on"
    sleep 0.5
    assert "SIG$sig (ignored or harmless): the wait goes on" kill -0 "$on"
    expect "SIG$sig: the siren still sounds" '01 00 00 00' "$(regs)"
    wait "$on"
    expect "SIG$sig: status at the end" 0 "$?"
    assert "SIG$sig: the full wait" [ $((SECONDS - start)) -ge 2 ]
    expect "SIG$sig: registers at the end" '00 00 00 00' "$(regs)"
done

# SIGKILL cannot be caught: the siren sounds on, recorded as on, until a
# switch-off.
fresh_device
"$NV" set siren_duration=3600
"$LM" signal on &
on=$!
wait_for "the switch-on" is_on
kill -s KILL "$on"
wait "$on" 2>/dev/null
expect "SIGKILL: the siren sounds on" '01 00 00 00' "$(regs)"
expect "SIGKILL: recorded as on" on "$(state)"
check "SIGKILL: signal off afterwards" 0 '' '' "$LM" signal off
expect "SIGKILL: silent after signal off" '00 00 00 00' "$(regs)"

# ---- The latest command wins ---------------------------------------------------

# A timed switch-on (2 s); at 1 s an operator makes the siren stay on. The
# earlier switch-on's end leaves it on.
fresh_device
"$NV" set siren_duration=2
"$LM" signal on &
first=$!
sleep 1
"$LM" duration write 0
check "superseded: the operator's signal on" 0 '' '' "$LM" signal on
wait "$first"
expect "superseded: the first switch-on's status" 0 "$?"
expect "superseded: the siren still sounds" '01 00 00 00' "$(regs)"
expect "superseded: still recorded as on" on "$(state)"

# The same after a switch-off and a new switch-on during the wait.
fresh_device
"$NV" set siren_duration=2
"$LM" signal on &
first=$!
sleep 0.7
"$LM" signal off
"$NV" set siren_duration=0
"$LM" signal on
wait "$first"
expect "off and on again: the siren still sounds" '01 00 00 00' "$(regs)"

# Two timed switch-ons of 2 s, the second 1 s after the first: the siren
# sounds until the later deadline.
fresh_device
"$NV" set siren_duration=2
"$LM" signal on &
first=$!
sleep 1
"$LM" signal on &
second=$!
wait "$first"
sleep 0.5
expect "overlapping: still sounding at the first deadline" '01 00 00 00' "$(regs)"
wait "$second"
expect "overlapping: silent at the later deadline" '00 00 00 00' "$(regs)"
expect "overlapping: off in the end" off "$(state)"

# ---- Chip and store change together ---------------------------------------------

# signal on held in its register write, signal off meanwhile: the later
# command, off, wins in the chip and in the store.
fresh_device
held pwrite64 1 "$LM" signal on
wait_for "the held switch-on" eval 'lock_file_made || is_on'
sleep 0.4
check "on beside off: signal off" 0 '' '' "$LM" signal off
wait %%
expect "on beside off: signal on's status" 0 "$?"
expect "on beside off: registers" '00 00 00 00' "$(regs)"
expect "on beside off: state" off "$(state)"

# write shutdown held in its register write, signal on meanwhile: register 0
# ends with the written bits and the siren's bit, as stored and committed.
fresh_device
held pwrite64 1 "$LM" write shutdown 2 >/dev/null
wait_for "the held register write" lock_file_made
sleep 0.4
check "shutdown beside on: signal on" 0 '' '' "$LM" signal on
wait %%
expect "shutdown beside on: write's status" 0 "$?"
expect "shutdown beside on: registers" '03 00 00 00' "$(regs)"
expect "shutdown beside on: committed" 0x2 "$(committed lm48560_shutdown)"
expect "shutdown beside on: state" on "$(state)"

# Two writes of one register: the chip and the committed copy agree, whether
# the first is held in its chip write or between it and storing the value.
for call in pwrite64 flock; do
    fresh_device
    held "$call" 1 "$LM" write gain 1 >/dev/null
    if [ "$call" = pwrite64 ]; then
        wait_for "the held register write" lock_file_made
    else
        wait_for "the first register write" eval '[ "$(regs)" = "00 00 01 00" ]'
    fi
    sleep 0.4
    check "gain beside gain, $call held: the second write" 0 '' 'gain\t=0x2\n' "$LM" write gain 2
    wait %%
    expect "gain beside gain, $call held: the first write's status" 0 "$?"
    expect "gain beside gain, $call held: registers" '00 00 02 00' "$(regs)"
    expect "gain beside gain, $call held: committed" 0x2 "$(committed lm48560_gain)"
done

finish
