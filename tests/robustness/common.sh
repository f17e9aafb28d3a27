# Shared by the store's robustness scripts (sourced, POSIX sh): a scratch
# folder removed at exit, checks and their tally, and comparisons of store
# files with references.
#
# A reference is a saved copy of a store file, or no file at all for a store
# file that must be missing.

TOP=$(mktemp -d) || exit 2
trap 'rm -rf "$TOP"' EXIT
trap 'exit 130' INT TERM
PASSED=0
FAILED=0

pass() {
    PASSED=$((PASSED + 1))
}

fail() {
    FAILED=$((FAILED + 1))
    printf 'FAIL: %s\n' "$*"
}

# check DESCRIPTION COMMAND [ARG...]: a check that passes when COMMAND does.
check() {
    check_what=$1
    shift
    if "$@"; then
        pass
    else
        fail "$check_what"
    fi
}

# Prints the tally; the status says whether every check passed.
finish() {
    printf '%d passed, %d failed\n' "$PASSED" "$FAILED"
    [ "$FAILED" -eq 0 ]
}

# same_as FILE REF: FILE holds exactly the bytes of REF, or both are missing.
same_as() {
    if [ -e "$2" ]; then
        cmp -s "$1" "$2"
    else
        [ ! -e "$1" ]
    fi
}

# old_or_new FILE OLD NEW
old_or_new() {
    same_as "$1" "$2" || same_as "$1" "$3"
}

# no_temp_files SIM: neither folder of the simulated device holds a temporary
# store file.
no_temp_files() {
    [ ! -e "$1/ram/.nvram.tmp" ] && [ ! -e "$1/flash/.nvram.tmp" ]
}

# save SIM NAME: keeps the store files of SIM as the references
# $TOP/ref/NAME.ram and $TOP/ref/NAME.flash.
save() {
    mkdir -p "$TOP/ref"
    rm -f "$TOP/ref/$2.ram" "$TOP/ref/$2.flash"
    if [ -e "$1/ram/nvram" ]; then cp "$1/ram/nvram" "$TOP/ref/$2.ram"; fi
    if [ -e "$1/flash/nvram" ]; then cp "$1/flash/nvram" "$TOP/ref/$2.flash"; fi
}

# pad N: N characters of text, to make store files of some size.
pad() {
    awk -v n="$1" 'BEGIN { s = ""; while (length(s) < n) s = s "0123456789abcdef"; print substr(s, 1, n) }'
}

# The process-level fault injection needs strace (Debian package strace) and
# permission to trace. Without them the test is skipped (status 77), except
# in CI, where a missing tool must not pass unnoticed.
need_strace() {
    if command -v strace >/dev/null 2>&1 && strace -f -o /dev/null true 2>/dev/null; then
        return 0
    fi
    echo "strace is missing or cannot trace here (apt-get install strace)"
    if [ -n "${CI:-}" ]; then
        exit 1
    fi
    exit 77
}
