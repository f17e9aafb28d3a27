#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion of lm48560 and nvram, sourced as bash-completion loads
# it, asked what it completes after each word.
#
#   bash completion_test.sh BINDIR COMPLETIONDIR
#
# BINDIR holds the built nvram, whose "show" completes the keys on a fresh
# simulated device. Prints a line for each failed check and then
# "N passed, N failed".

# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
tools_in "$1"
chip_from_env
dir=$2

# shellcheck source=completion/lm48560
. "$dir/lm48560" || setup_error "cannot source $dir/lm48560"
# shellcheck source=completion/nvram
. "$dir/nvram" || setup_error "cannot source $dir/nvram"

# completes WHAT FUNCTION WANT WORD...: FUNCTION, asked to complete the last
# WORD of the command line WORD..., offers WANT (sorted, one space between).
completes() {
    local what=$1 function=$2 want=$3
    shift 3
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    "$function"
    expect "$what" "$want" "$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')"
}

expect "lm48560 is completed by its function" "complete -F _lm48560 lm48560" \
    "$(complete -p lm48560)"
expect "nvram is completed by its function" "complete -F _nvram nvram" "$(complete -p nvram)"

completes "lm48560 sub-commands" _lm48560 \
    '--help --version duration read restore signal status write' lm48560 ''
completes "lm48560 r" _lm48560 'read restore' lm48560 r
completes "lm48560 read registers" _lm48560 'gain no_clip shutdown test_mode' lm48560 read ''
completes "lm48560 write g" _lm48560 'gain' lm48560 write g
completes "lm48560 signal" _lm48560 'off on read' lm48560 signal ''
completes "lm48560 duration" _lm48560 'read write' lm48560 duration ''
completes "lm48560 write gain VALUE" _lm48560 '' lm48560 write gain ''
completes "lm48560 status, nothing after" _lm48560 '' lm48560 status ''
completes "lm48560 frob" _lm48560 '' lm48560 frob ''

completes "nvram verbs" _nvram '--help --version commit get revert set show unset' "$NV" ''
fresh_device
completes "nvram get, empty store" _nvram '' "$NV" get ''
"$NV" set lm48560_gain=0x1F && "$NV" set siren_signal=on && "$NV" set 'two words=x' ||
    setup_error "cannot set keys"
completes "nvram get keys" _nvram 'lm48560_gain siren_signal two words' "$NV" get ''
completes "nvram unset s" _nvram 'siren_signal' "$NV" unset s
completes "nvram set l" _nvram 'lm48560_gain=' "$NV" set l
completes "nvram show, nothing after" _nvram '' "$NV" show ''

finish
