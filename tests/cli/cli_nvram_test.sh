#!/bin/sh
# SPDX-License-Identifier: MIT
# The nvram command: get, set, unset and show, values byte for byte, refused
# keys and arguments, its help, the size limit, what a commit keeps across a
# restart, sets at once, and a change waiting for a held store lock.
#
#   sh cli_nvram_test.sh BINDIR
#
# BINDIR holds lm48560 and nvram. What the command-line suites need and take
# (a device's own chip with LM48560_TEST_CHIP=i2c, a checker with
# LM48560_TEST_WRAPPER), and their helpers: cli_common.sh. Prints a line for
# each failed check and then "N passed, N failed"; the exit status is non-zero
# when a check failed.
# shellcheck disable=SC2059 # the cases' values and rewritten bytes are printf formats too

# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
tools_in "$@"
chip_from_env
# shellcheck source=tests/cli/cli_common.sh
. "$(dirname "$0")/cli_common.sh"

# ---- The nvram command -------------------------------------------------------

fresh_device
check "nvram show, empty store" 0 '' '' "$NV" show
check "nvram get, no such key" 1 '' '' "$NV" get missing
check "nvram set" 0 '' '' "$NV" set k=v
check "nvram get" 0 '' 'v\n' "$NV" get k
check "nvram set again" 0 '' '' "$NV" set k=w
check "nvram get, value replaced" 0 '' 'w\n' "$NV" get k
check "nvram set, empty value" 0 '' '' "$NV" set e=
check "nvram get, empty value" 0 '' '\n' "$NV" get e
check "nvram unset" 0 '' '' "$NV" unset k
check "nvram get after unset" 1 '' '' "$NV" get k
check "nvram unset, no such key" 0 '' '' "$NV" unset k
check "nvram show, one key" 0 '' 'e=\n' "$NV" show

fresh_device
"$NV" set a=1 && "$NV" set b=2
"$NV" show >"$TOP/show"
printf 'a=1\nb=2\n' >"$TOP/ab"
printf 'b=2\na=1\n' >"$TOP/ba"
if cmp -s "$TOP/show" "$TOP/ab" || cmp -s "$TOP/show" "$TOP/ba"; then
    pass
else
    fail "nvram show, two keys" "stdout $(bytes "$TOP/show"), expected a=1 and b=2 lines"
fi

# Values come back byte for byte from get; show prints each on a line of its
# own, and a value's newline as a line end and '=' (where no key starts), so
# that no line of a value reads as another entry.
#   printf format of the value | of what show prints after "k="
while IFS='|' read -r value shown; do
    fresh_device
    check "nvram set '$value'" 0 '' '' "$NV" set "k=$(printf "$value.")"
    check "nvram get '$value'" 0 '' "$value.\\n" "$NV" get k
    check "nvram show '$value'" 0 '' "k=$shown.\\n" "$NV" show
done <<'EOF'
a=b c|a=b c
\040\040leading and trailing spaces\040\040|\040\040leading and trailing spaces\040\040
line 1\nline 2|line 1\n=line 2
x\nadmin=1|x\n=admin=1
ends in a line end\n|ends in a line end\n=
\n\n=|\n=\n==
a\\nb, no line end|a\\nb, no line end
\303\251t\303\251 \377\001|\303\251t\303\251 \377\001
\t%%s\\|\t%%s\\
EOF

# Keys that are refused store nothing.
#   verb  printf format of the argument
while read -r verb shown; do
    fresh_device
    arg=$(printf "$shown.")
    arg=${arg%.}
    check "nvram $verb '$shown'" '!0' 'nvram: ?*' '' "$NV" "$verb" "$arg"
    check "nvram $verb '$shown': nothing stored" 0 '' '' "$NV" show
done <<'EOF'
set    =v
set    a\nb=v
set    kv
get
get    a=b
unset
EOF

# nvram without a verb it knows, or with the wrong arguments: the reason, then
# the usage line, on standard error.
nv_usage='usage: nvram get KEY | set KEY=VALUE | unset KEY | show | commit | revert'
nv_verbs='get, set, unset, show, commit, revert, --version or -h'
while IFS='|' read -r what reason args; do
    # shellcheck disable=SC2086 # the arguments' words
    check "nvram $what" 2 "nvram: $reason
$nv_usage" '' "$NV" $args
done <<EOF
(no verb)|no verb: give $nv_verbs|
frob|no verb "frob": give $nv_verbs|frob
get a b|get takes one KEY, not 2 arguments|get a b
set|set takes one KEY=VALUE, not 0 arguments|set
set kv|set needs KEY=VALUE, not "kv"|set kv
show x|show takes no arguments, not 1 argument|show x
-h extra|-h takes no arguments, not 1 argument|-h extra
EOF
# Asked for, the help goes to standard output and is no failure.
for flag in -h --help; do
    check "nvram $flag" 0 '' '*' "$NV" "$flag"
    nv_help=$(cat "$TOP/check.out")
    for word in "$nv_usage" 'get KEY' 'set KEY=VALUE' 'unset KEY' 'show ' 'commit ' 'revert ' \
        '--version' 'Exit status: 0 done'; do
        case $nv_help in
        *"$word"*) pass ;;
        *) fail "nvram $flag: help names '$word'" ;;
        esac
    done
done
check "nvram get (no key)" '!0' '?*' '' "$NV" get

# The size limit: a whole store file (12 bytes of header, then KEY NUL VALUE
# NUL for each key) is at most 65536 bytes.
fresh_device
check "store of exactly 65536 bytes" 0 '' '' "$NV" set "k=x$(printf '%65520s' '')"
check "store of 65536 bytes reads back" 0 '' 'x%65520s\n' "$NV" get k
check "store of 65537 bytes" '!0' 'nvram: ?*' '' "$NV" set "k=xy$(printf '%65520s' '')"
check "another key past the limit" '!0' 'nvram: ?*' '' "$NV" set j=1
big=0123456789
while [ ${#big} -lt 70000 ]; do
    big=$big$big
done
check "a value of ${#big} bytes" '!0' 'nvram: ?*' '' "$NV" set "k=$big"
check "refused sets keep the old value" 0 '' 'x%65520s\n' "$NV" get k
check "refused sets add no key" 1 '' '' "$NV" get j

# The committed copy is what a restart keeps.
fresh_device
"$NV" set a=1 && "$NV" set gone=1
check "nvram commit" 0 '' '' "$NV" commit
"$NV" set b=2 && "$NV" unset gone
restart
check "restart keeps a committed key" 0 '' '1\n' "$NV" get a
check "restart loses an uncommitted key" 1 '' '' "$NV" get b
check "restart loses an uncommitted unset" 0 '' '1\n' "$NV" get gone
"$NV" unset gone && "$NV" commit
restart
check "a committed unset" 1 '' '' "$NV" get gone
check "commit after a restart, nothing set" 0 '' '' "$NV" commit
check "commit after a restart keeps the store" 0 '' '1\n' "$NV" get a

# Processes setting keys at once lose none of them. Each set's exit status and
# messages are kept, to tell a set that failed from one that was lost.
fresh_device
mkdir "$TOP/sets" || exit 2
n=1
while [ "$n" -le 20 ]; do
    {
        "$NV" set "k$n=$n" >"$TOP/sets/$n" 2>&1
        echo "exit $?" >>"$TOP/sets/$n"
    } &
    n=$((n + 1))
done
wait
lost=''
n=1
while [ "$n" -le 20 ]; do
    if ! got=$("$NV" get "k$n" 2>&1) || [ "$got" != "$n" ]; then
        lost="$lost k$n (set: $(tr '\n' ' ' <"$TOP/sets/$n")get: $got)"
    fi
    n=$((n + 1))
done
rm -rf "$TOP/sets"
if [ -z "$lost" ]; then
    pass
else
    fail "20 nvram set at once" "lost:$lost"
fi

# A change waits for the store's lock while another process holds it (a
# commit on a slow flash), for 10 s at the most: past that the holder is
# stopped or stuck, and the change gives up, naming the lock file, with the
# store as it was. The holder takes the lock on its descriptor 9 and becomes
# a sleep, so that killing it lets the lock go. Whole seconds by the clock.
if command -v flock >/dev/null 2>&1; then
    # hold_lock SECONDS: a process in the background (HOLDER) holds the
    # store's lock for SECONDS, from before this returns.
    hold_lock() {
        (flock 9 && exec sleep "$1") 9>>"$RAM/.lock" &
        HOLDER=$!
        l_tries=0
        while [ "$l_tries" -lt 100 ] && flock -n "$RAM/.lock" true; do
            sleep 0.1
            l_tries=$((l_tries + 1))
        done
    }

    fresh_device
    "$NV" set k=old
    hold_lock 60
    started=$(date +%s)
    check "store's lock held 60 s: nvram set" 1 \
        "nvram: cannot set k: $RAM/.lock: cannot lock the store: another process has held its lock for 10 s (stopped or stuck?)" \
        '' "$NV" set k=new
    took=$(($(date +%s) - started))
    kill "$HOLDER" 2>/dev/null
    wait "$HOLDER" 2>/dev/null
    if [ "$took" -ge 9 ] && [ "$took" -le 20 ]; then
        pass
    else
        fail "store's lock held 60 s: nvram set gives up after 10 s" "took ${took}s"
    fi
    check "store's lock held 60 s: k as it was" 0 '' 'old\n' "$NV" get k

    fresh_device
    "$NV" set k=old
    hold_lock 2
    started=$(date +%s)
    check "store's lock held 2 s: nvram set" 0 '' '' "$NV" set k=new
    took=$(($(date +%s) - started))
    wait "$HOLDER"
    if [ "$took" -ge 1 ]; then
        pass
    else
        fail "store's lock held 2 s: nvram set waits for it" "took ${took}s"
    fi
    check "store's lock held 2 s: k set" 0 '' 'new\n' "$NV" get k
else
    skip_missing "a held store lock: flock is needed"
fi

finish
