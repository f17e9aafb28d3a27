#!/bin/sh
# SPDX-License-Identifier: MIT
# The siren: signal on, off and read, the timed switch-off and ending
# signals during its wait, words not understood, durations, status, and the
# siren with a damaged or full store.
#
#   sh cli_switch_test.sh BINDIR
#
# BINDIR holds lm48560 and nvram. What the command-line suites need and take
# (a device's own chip with LM48560_TEST_CHIP=i2c, a checker with
# LM48560_TEST_WRAPPER), and their helpers: cli_common.sh. Prints a line for
# each failed check and then "N passed, N failed"; the exit status is non-zero
# when a check failed.

# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
tools_in "$@"
chip_from_env
# shellcheck source=tests/cli/cli_common.sh
. "$(dirname "$0")/cli_common.sh"

# The words to put before a tool started in the background that the suite
# sends an ending signal: they give it the default action of SIGHUP, SIGINT and
# SIGTERM, whatever the suite runs with. The tool keeps an ignored signal
# ignored, and the suite may have one: nohup ignores SIGHUP, and a shell
# starts a background job with SIGINT ignored. Empty where env cannot do that
# (busybox): the tool then has the suite's, and SIGINT is not sent.
DEFAULT_SIGNALS=''
if env --default-signal=HUP,INT,TERM true 2>/dev/null; then
    DEFAULT_SIGNALS='env --default-signal=HUP,INT,TERM'
fi

# ---- The siren ---------------------------------------------------------------

# Switching on without a duration, or with "0": returns at once with bit 0 of
# register 0 set (the other bits kept) and the state stored as "on".
for duration in none 0; do
    fresh_device
    preset_regs '\244'
    [ "$duration" = none ] || "$NV" set siren_duration="$duration"
    check "signal on, duration $duration" 0 '' '' "$LM" signal on
    expect_regs "signal on, duration $duration: registers" 'a5 00 00 00'
    check "signal on, duration $duration: read" 0 '' 'signal status : on\n' "$LM" signal read
done
fresh_device
check "signal 1" 0 '' '' "$LM" signal 1
expect_regs "signal 1: registers" '01 00 00 00'
check "signal 1: stored" 0 '' 'on\n' "$NV" get siren_signal

# Switching off clears register 0, whatever it held.
for word in off 0; do
    fresh_device
    preset_regs '\377\001'
    check "signal $word" 0 '' '' "$LM" signal "$word"
    expect_regs "signal $word: registers" '00 01 00 00'
    check "signal $word: read" 0 '' 'signal status : off\n' "$LM" signal read
done
fresh_device
check "signal read, no stored state" 0 '' 'signal status : off\n' "$LM" signal read

# A timed switch-off: on for the stored seconds, then off. With a stored 2 the
# run takes at least two seconds by the clock, without the wait at most one.
fresh_device
check "duration write 2" 0 '' '' "$LM" duration write 2
started=$(date +%s)
check "signal on, duration 2" 0 '' '' "$LM" signal on
took=$(($(date +%s) - started))
if [ "$took" -ge 2 ] && [ "$took" -le 10 ]; then
    pass
else
    fail "signal on, duration 2" "took ${took}s"
fi
expect_regs "signal on, duration 2: registers" '00 00 00 00'
check "signal on, duration 2: read" 0 '' 'signal status : off\n' "$LM" signal read

# A stored duration set by another program that is no positive number
# switches the siren off again at once.
for duration in abc '' -5 00 -99999999999999999999; do
    fresh_device
    "$NV" set siren_duration="$duration"
    started=$(date +%s)
    check "signal on, stored duration '$duration'" 0 '' '' "$LM" signal on
    took=$(($(date +%s) - started))
    # Whole seconds, and a checker or a loaded machine is slow to start: a
    # wait of 5 s (-5 read without its sign) or more must not pass.
    if [ "$took" -le 3 ]; then
        pass
    else
        fail "signal on, stored duration '$duration'" "took ${took}s"
    fi
    expect_regs "signal on, stored duration '$duration': registers" '00 00 00 00'
    check "signal on, stored duration '$duration': read" 0 '' 'signal status : off\n' \
        "$LM" signal read
done

# An ending signal (SIGTERM, SIGINT, SIGHUP) during the wait switches the
# siren off at once; the status is 128 plus the signal's number. SIGINT needs
# DEFAULT_SIGNALS, as a background job starts with it ignored.
ending_signals='TERM:143 HUP:129'
if [ -n "$DEFAULT_SIGNALS" ]; then
    ending_signals="$ending_signals INT:130"
else
    skip_missing "signal on, SIGINT while waiting: env has no --default-signal here"
fi
for sig in $ending_signals; do
    fresh_device
    preset_regs '\360'
    "$NV" set siren_duration=3600
    # shellcheck disable=SC2086 # DEFAULT_SIGNALS is a command's words, or none
    $DEFAULT_SIGNALS "$LM" signal on &
    pid=$!
    # The ending signals are blocked before the state is stored as "on": from
    # then on the switch-on owns them. A slow start (a checker, a loaded
    # machine) must not let the signal in before that.
    tries=0
    while [ "$("$BINDIR/nvram" get siren_signal 2>/dev/null)" != on ] && [ "$tries" -lt 300 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    check "signal on, SIG${sig%:*} while waiting: still on" 0 '' 'signal status : on\n' \
        "$LM" signal read
    kill -s "${sig%:*}" "$pid"
    wait "$pid"
    status=$?
    if [ "$status" -eq "${sig#*:}" ]; then
        pass
    else
        fail "signal on, SIG${sig%:*} while waiting" "exit status $status, expected ${sig#*:}"
    fi
    expect_regs "signal on, SIG${sig%:*} while waiting: registers" '00 00 00 00'
    check "signal on, SIG${sig%:*} while waiting: read" 0 '' 'signal status : off\n' \
        "$LM" signal read
done

# A word that is none of the known ones is not understood: usage, status 2,
# nothing switched.
fresh_device
preset_regs '\001'
for word in of blink ON; do
    check "signal $word" 2 "lm48560: signal takes on, off, 1, 0 or read, not \"$word\"" \
        "$USAGE" "$LM" signal "$word"
done
check "signal on extra" 2 \
    'lm48560: signal takes one word: on, off, 1, 0 or read, not 2 arguments' \
    "$USAGE" "$LM" signal on extra
check "duration blink" 2 'lm48560: duration takes write SECONDS or read, not "blink"' \
    "$USAGE" "$LM" duration blink
check "duration write (no value)" 2 \
    "lm48560: duration write takes the seconds to store, as in 'duration write 30'" \
    "$USAGE" "$LM" duration write
expect_regs "words not understood: registers" '01 00 00 00'
check "words not understood: store" 0 '' '' "$NV" show

# Durations: whole seconds, stored and committed, shown whole.
fresh_device
check "duration read, none stored" 0 '' 'Duration is 0\n' "$LM" duration read
check "duration write 3600" 0 '' '' "$LM" duration write 3600
check "duration read" 0 '' 'Duration is 3600\n' "$LM" duration read
check "duration read extra" 0 '' 'Duration is 3600\n' "$LM" duration read extra
restart
check "duration write 3600, restart: committed" 0 '' 'Duration is 3600\n' "$LM" duration read
check "duration write 4294967295" 0 '' '' "$LM" duration write 4294967295
check "duration read 4294967295" 0 '' 'Duration is 4294967295\n' "$LM" duration read
check "duration write 007" 0 '' '' "$LM" duration write 007
check "duration write 007: stored" 0 '' '7\n' "$NV" get siren_duration
check "duration write 00" 0 '' '' "$LM" duration write 00
check "duration write 00: stored" 0 '' '0\n' "$NV" get siren_duration

# Anything else is refused and stores nothing.
for value in 4294967296 99999999999999999999 -1 +5 abc 1.5 5s ' 5' ''; do
    check "duration write '$value'" 1 \
        "lm48560: \"$value\" is not a duration: give whole seconds in decimal, 0 to 4294967295 (0: no switch-off)" \
        'fail!!!' "$LM" duration write "$value"
    check "duration write '$value': kept" 0 '' '0\n' "$NV" get siren_duration
done

# status: one look at the registers, the siren on the chip, as recorded and
# as stored, and the duration.
fresh_device
preset_regs '\000\002\037\001'
check "status, fresh device" 0 '' \
    "shutdown\\t=0x0\nno_clip\\t=0x2\ngain\\t=0x1F\ntest_mode\\t=0x1\nsiren on the chip : off\n$status_rest" \
    "$LM" status
"$LM" duration write 0 && "$LM" signal on || setup_error "signal on failed"
check "status, siren on" 0 '' \
    "shutdown\\t=0x1\nno_clip\\t=0x2\ngain\\t=0x1F\ntest_mode\\t=0x1\nsiren on the chip : on\nsiren as recorded : on\nsignal status : on\nDuration is 0\n" \
    "$LM" status
restart
"$LM" restore >/dev/null 2>&1
check "status after restart and restore" 0 '' \
    "shutdown\\t=0x0\nno_clip\\t=0x0\ngain\\t=0x0\ntest_mode\\t=0x0\nsiren on the chip : off\nsiren as recorded : off (since the restore at start-up)\nsignal status : off\nDuration is 0\n" \
    "$LM" status
# A damaged store: the chip's part is still shown.
fresh_device
"$NV" set k=v
rewrite "$RAM/nvram" 14 flip
check "status, damaged store" 1 "lm48560: cannot read siren_signal: *damage*
lm48560: cannot read siren_duration: *damage*" \
    "shutdown\\t=0x0\nno_clip\\t=0x0\ngain\\t=0x0\ntest_mode\\t=0x0\nsiren on the chip : off\nsiren as recorded : none (no switch since the restart)\n" \
    "$LM" status

# Neither "signal" nor a refused duration commits the store.
fresh_device
"$NV" set marker=1
"$LM" signal on
"$LM" signal off
"$LM" duration write abc >/dev/null 2>&1
restart
check "signal and refused durations commit nothing" 0 '' '' "$NV" show

# A damaged store is reported, not read as "no value".
fresh_device
"$NV" set k=v
rewrite "$RAM/nvram" 14 flip
check "signal read, damaged store" 1 'lm48560: *damage*' '' "$LM" signal read
check "duration read, damaged store" 1 'lm48560: *damage*' '' "$LM" duration read
# The siren sounds all the same: a store is no reason to keep it silent.
check "signal on, damaged store" 1 \
    "lm48560: signal on: cannot store siren_signal: 'signal read' is behind until the next siren command: the siren sounds: *damage*" \
    '' "$LM" signal on
expect_regs "signal on, damaged store: registers" '01 00 00 00'

# A full store: the siren sounds when asked and stops when told all the same,
# and the failure to store it is reported, saying where the siren stands. A
# store without siren_signal reads as off: the switch-off has nothing to
# store.
fresh_device
check "fill the store to its limit" 0 '' '' "$NV" set "p=$(pad 65515)"
check "signal on, store full" 1 \
    "lm48560: signal on: cannot store siren_signal: 'signal read' is behind until the next siren command: the siren sounds: *size limit*" \
    '' "$LM" signal on
expect_regs "signal on, store full: registers" '01 00 00 00'
check "signal off, store full" 0 '' '' "$LM" signal off
expect_regs "signal off, store full: registers" '00 00 00 00'

finish
