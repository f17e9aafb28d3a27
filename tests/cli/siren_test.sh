#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The siren against everything else on the device: a store lock held by
# another process, every signal that ends a process, later switch-ons and
# switch-offs, and processes that change register 0 or one register at once.
# (A caller that dies or stops in a timed switch-on: guard_test.sh.)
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

# shellcheck source=tests/cli/siren_common.sh
. "$(dirname "$0")/siren_common.sh"

# ---- No store lock stands before the siren ---------------------------------------

# A process holds the store's lock (a slow flash, a stopped process): the
# switch-off silences the chip and ends at once; siren_signal is left behind,
# and the next siren command brings it up to the record.
fresh_device
"$LM" signal on
flock "$RAM/.lock" sleep 3 &
holder=$!
sleep 0.3
start=$(now_ms)
check "store locked: signal off" 0 \
    "lm48560: signal off: another process holds the store: siren_signal is left for later, and the next siren command brings it up" \
    '' "$LM" signal off
assert "store locked: signal off did not wait for the store" [ $(($(now_ms) - start)) -lt 500 ]
expect "store locked: the chip is silent" '00 00 00 00' "$(regs)"
expect "store locked: siren_signal is behind" on "$(state)"
wait "$holder"
check "store free again: signal read brings it up" 0 '' 'signal status : off\n' "$LM" signal read
expect "store free again: off stored" off "$(state)"

# The timed end of a switch-on and an ending signal in its wait: on time,
# whatever the store's lock does.
fresh_device
"$NV" set siren_duration=1
flock "$RAM/.lock" sleep 4 &
holder=$!
sleep 0.3
start=$(now_ms)
"$LM" signal on 2>/dev/null
expect "store locked: the timed switch-on's status" 0 "$?"
took=$(($(now_ms) - start))
assert "store locked: the timed end on time (${took} ms)" [ "$took" -ge 1000 ] && [ "$took" -lt 1500 ]
expect "store locked: the timed end silences the chip" '00 00 00 00' "$(regs)"
wait "$holder"
fresh_device
"$NV" set siren_duration=3600
flock "$RAM/.lock" sleep 3 &
holder=$!
sleep 0.3
"$LM" signal on 2>/dev/null &
on=$!
sleep 0.5
start=$(now_ms)
kill -TERM "$on"
wait "$on"
expect "store locked: SIGTERM ends the tool with 143" 143 "$?"
took=$(($(now_ms) - start))
assert "store locked: SIGTERM ends it within 1 s (${took} ms)" [ "$took" -lt 1000 ]
expect "store locked: SIGTERM silences the chip" '00 00 00 00' "$(regs)"
wait "$holder"

# A process stuck while it holds the siren's lock (here: signal off, held 6 s
# in its record write, pwrite 2) keeps signal on waiting 2 s at the most: the
# siren sounds, and the tool says it switched without the lock.
fresh_device
HOLD_US=6000000 held pwrite64 2 "$LM" signal off 2>"$TOP/older.err"
wait_for "the held switch-off" lock_file_made
sleep 0.5
start=$SECONDS
check "siren's lock held too long: signal on" 1 \
    "lm48560: signal on: another process has held register 0's lock in $RAM/lm48560.lock too long*: switched without it: the siren sounds" \
    '' "$LM" signal on
expect "siren's lock held too long: the siren sounds" '01 00 00 00' "$(regs)"
assert "siren's lock held too long: signal on waited 2 s, not 6" [ $((SECONDS - start)) -le 4 ]
wait %%
expect "siren's lock held too long: the held signal off was overtaken" \
    'lm48560: signal off: a later switch overtook this one: the siren sounds, as that one asked' \
    "$(cat "$TOP/older.err")"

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
settles_to "siren's lock held: state" off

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

# ---- The latest command wins ---------------------------------------------------

# A timed switch-on (2 s); at 1 s an operator makes the siren stay on. The
# earlier switch-on's end leaves it on.
fresh_device
"$NV" set siren_duration=2
"$LM" signal on 2>"$TOP/first.err" &
first=$!
sleep 1
"$LM" duration write 0
check "superseded: the operator's signal on" 0 '' '' "$LM" signal on
wait "$first"
expect "superseded: the first switch-on's status" 0 "$?"
expect "superseded: the first switch-on says its wait ended" \
    'lm48560: signal on: a later switch ended the timed wait: the siren sounds, as that one asked' \
    "$(cat "$TOP/first.err")"
expect "superseded: the siren still sounds" '01 00 00 00' "$(regs)"
expect "superseded: still recorded as on" on "$(state)"

# The same after a switch-off and a new switch-on during the wait.
fresh_device
"$NV" set siren_duration=2
"$LM" signal on 2>/dev/null &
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
"$LM" signal on 2>/dev/null &
first=$!
sleep 1
"$LM" signal on &
second=$!
wait "$first"  # ended early, when the second recorded
sleep 1.2
expect "overlapping: still sounding at the first deadline" '01 00 00 00' "$(regs)"
wait "$second"
expect "overlapping: silent at the later deadline" '00 00 00 00' "$(regs)"
settles_to "overlapping: off in the end" off

# A command that stalled before its chip step (held 1.5 s at its first lock
# of the chip lock file, fcntl 4 after the three checks of its standard
# descriptors) is overtaken by one that started after it: the later one
# stands. Under an emulator the traced calls are the emulator's, whose
# count differs.
pairs='off:on:01 on:off:00'
if [ -n "${LM48560_TEST_EMULATED:-}" ]; then
    skip "a command held at its first lock, under an emulator"
    pairs=''
fi
for pair in $pairs; do
    IFS=: read -r older newer want <<<"$pair"
    fresh_device
    [ "$older" = off ] && "$LM" signal on
    held fcntl 4 "$LM" signal "$older" 2>"$TOP/older.err"
    sleep 0.5
    check "stalled signal $older, later signal $newer" 0 '' '' store_may_lag "$LM" signal "$newer"
    wait %%
    expect "stalled signal $older: its status" 0 "$?"
    expect "stalled signal $older: says it was overtaken" \
        "lm48560: signal $older: a later switch overtook this one: the siren $([ "$want" = 01 ] && echo sounds || echo 'is silent'), as that one asked" \
        "$(cat "$TOP/older.err")"
    expect "stalled signal $older, later signal $newer: the siren" "$want 00 00 00" "$(regs)"
    check "stalled signal $older, later signal $newer: siren_signal" 0 '' \
        "signal status : $newer\n" "$LM" signal read
done

# A restart, then restore held at its read of register 0; a switch-on that
# started later sounds, and the restore leaves it sounding.
fresh_device
restart
held pread64 1 "$LM" restore >/dev/null 2>&1
sleep 0.5
check "restore held: a later signal on" 0 '' '' store_may_lag "$LM" signal on
wait %%
expect "restore held: the siren still sounds" '01 00 00 00' "$(regs)"
settles_to "restore held: recorded on" on

# ---- Act first, never undo ------------------------------------------------------

# The record cannot be written (its writes fail): the chip step stands, the
# switch says so and exits 1, and the record reads "cannot tell" until the
# next switch records.
fresh_device
"$LM" signal on
check "record failing: signal off" 1 \
    "lm48560: signal off: cannot record the switch in $RAM/lm48560.lock: its record reads 'cannot tell' until the next switch: the siren is silent: *" \
    '' strace -f -o /dev/null -P "$RAM/lm48560.lock" -e trace=pwrite64 -e inject=pwrite64:error=EIO \
    "$LM" signal off
expect "record failing: the siren is silent" '00 00 00 00' "$(regs)"
check "record failing: status cannot tell" 1 "lm48560: cannot read the siren's record in $RAM/lm48560.lock: *" \
    "shutdown\t=0x0\nno_clip\t=0x0\ngain\t=0x0\ntest_mode\t=0x0\nsiren on the chip : off\nsignal status : off\nDuration is 0\n" \
    "$LM" status
check "record failing: the next switch records" 0 '' '' "$LM" signal on
check "record failing: recorded again" 0 '' 'signal status : on\n' "$LM" signal read

# A damaged working copy: the duration comes from the committed copy, read
# before the siren sounds, and the timed end comes.
fresh_device
"$LM" duration write 1
printf 'x' | dd of="$RAM/nvram" bs=1 seek=20 conv=notrunc 2>/dev/null
"$LM" signal on 2>/dev/null
expect "damaged working copy: the timed end came" '00 00 00 00' "$(regs)"

# A record that cannot be read at start-up may hide a switch: restore leaves
# the siren sounding and says so.
fresh_device
"$LM" signal on
printf 'x' | dd of="$RAM/lm48560.lock" bs=1 seek=20 conv=notrunc 2>/dev/null
check "restore, record unreadable" 0 \
    "lm48560: register shutdown: the siren's record in $RAM/lm48560.lock cannot be read, so a switch may have come since the restart: bit 0 left as it is (on)" \
    '' "$LM" restore
expect "restore, record unreadable: the siren" '01 00 00 00' "$(regs)"
check "restore, record and chip unreadable" 0 \
    "lm48560: register shutdown: the siren's record in $RAM/lm48560.lock cannot be read, so a switch may have come since the restart: bit 0 left as it is (it cannot be read back)" \
    '' strace -f -o /dev/null -P "$RAM/lm48560-regs" -e trace=pread64 -e inject=pread64:error=EIO \
    "$LM" restore

# A record that cannot be read, siren_signal behind it and the store held:
# signal read shows what the store is to hold, as the chip holds bit 0.
fresh_device
"$LM" signal on
"$NV" set siren_signal=off
printf 'x' | dd of="$RAM/lm48560.lock" bs=1 seek=20 conv=notrunc 2>/dev/null
flock "$RAM/.lock" sleep 2 &
holder=$!
sleep 0.3
check "record unreadable, store locked: signal read" 0 \
    "lm48560: signal read: another process holds the store: siren_signal is behind, shown as the siren's record says" \
    'signal status : on\n' "$LM" signal read
wait "$holder"

# ---- Chip and store change together ---------------------------------------------

# signal on held in its register write, signal off meanwhile: the later
# command, off, wins in the chip and in the store.
fresh_device
held pwrite64 1 "$LM" signal on
wait_for "the held switch-on" eval 'lock_file_made || is_on'
sleep 0.4
check "on beside off: signal off" 0 '' '' store_may_lag "$LM" signal off
wait %%
expect "on beside off: signal on's status" 0 "$?"
expect "on beside off: registers" '00 00 00 00' "$(regs)"
settles_to "on beside off: state" off

# write shutdown held in its register write, signal on meanwhile: register 0
# ends with the written bits and the siren's bit, as stored and committed.
# (The switch-on may find the store held by the write's commit: then
# siren_signal follows at the next siren command.)
fresh_device
held pwrite64 1 "$LM" write shutdown 2 >/dev/null
wait_for "the held register write" lock_file_made
sleep 0.4
check "shutdown beside on: signal on" 0 '' '' store_may_lag "$LM" signal on
wait %%
expect "shutdown beside on: write's status" 0 "$?"
expect "shutdown beside on: registers" '03 00 00 00' "$(regs)"
expect "shutdown beside on: committed" 0x2 "$(committed lm48560_shutdown)"
settles_to "shutdown beside on: state" on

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
