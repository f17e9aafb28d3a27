# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# What each round of the power-cut test's guest loop sets: sourced by the
# guest's /init (busybox sh), which sets and commits round after round, and by
# tests/powercut/run (bash), which works out what the committed copy must hold
# after round N.
#
# Every round sets the same keys in the same order, so that the store after
# round N holds round N's values and nothing else, whatever came before:
# pc_round, and pc_data, whose length goes round a cycle of four: 4 to 44 KB,
# up to 6 KB, up to 200 bytes, up to 50 bytes. The committed file grows and
# shrinks across 4 KiB blocks from round to round. Each value is the round's
# number, a colon and a filler of the alphabet shifted by the round, so that
# no two neighbouring rounds have a byte in common past the keys. A third,
# pc_gone, is set in two rounds and removed in every third (N divisible by 3),
# so that commits delete a key and a cut can show one coming back. Few keys:
# a round's changes then take little more time than its commit, and a cut at
# a random moment often falls in the commit. Round 0 is the empty store,
# before the first commit.
PC_KEYS='pc_round pc_data pc_gone'

# The filler's source: the alphabet over and over, longer than any value.
PC_FILL=abcdefghijklmnopqrstuvwxyz
while [ ${#PC_FILL} -lt 45000 ]; do
    PC_FILL=$PC_FILL$PC_FILL
done

# pc_value KEY N: sets PC_VALUE to KEY's value in round N (no subshell: the
# guest's loop runs it for each key of each round).
pc_value() {
    pv_size=0
    if [ "$1" = pc_data ]; then
        case $(($2 % 4)) in
        0) pv_size=$((4000 + $2 * 4099 % 40009)) ;;
        1) pv_size=$(($2 * 1031 % 6007)) ;;
        2) pv_size=$(($2 * 37 % 201)) ;;
        3) pv_size=$(($2 % 51)) ;;
        esac
    fi
    # busybox sh and bash both take a substring this way.
    # shellcheck disable=SC3057
    PC_VALUE=$2:${PC_FILL:$(($2 % 26)):$pv_size}
}

# pc_gone_in N: whether round N removes pc_gone.
pc_gone_in() {
    [ "$1" -gt 0 ] && [ $(($1 % 3)) -eq 0 ]
}

# pc_apply_round N NVRAM...: round N's changes, each a run of NVRAM (a command
# and its first words): "set KEY=VALUE" for each key it sets, "unset pc_gone"
# where it removes that. Returns the first failure's status.
pc_apply_round() {
    pa_n=$1
    shift
    for pa_key in $PC_KEYS; do
        if [ "$pa_key" = pc_gone ] && pc_gone_in "$pa_n"; then
            "$@" unset pc_gone || return
        else
            pc_value "$pa_key" "$pa_n"
            "$@" set "$pa_key=$PC_VALUE" || return
        fi
    done
}

# pc_show N: what "nvram show" prints for the store after round N.
pc_show() {
    [ "$1" -gt 0 ] || return 0
    for ps_key in $PC_KEYS; do
        if [ "$ps_key" != pc_gone ] || ! pc_gone_in "$1"; then
            pc_value "$ps_key" "$1"
            printf '%s=%s\n' "$ps_key" "$PC_VALUE"
        fi
    done
}
