# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The harness's part for the device, which harness.sh sources (a suite
# sources harness.sh alone): the registers and store folders of a simulated
# device or of the device's own chip, the chip's bus transfers, and the
# store's files. Its names follow the harness's rules (see harness.sh): its
# own variables start with "h", a letter and "_", the suite-wide ones are
# upper case. TOP, CHIP and setup_error are the harness's.

# ---- The device: registers and store folders ----------------------------------

# use_chip: the suite runs on the device's own chip and store (CHIP=i2c), as
# root, with i2c-tools. Settings, from the environment:
#   LM48560_I2C_BUS, LM48560_I2C_ADDR  the chip, as the tool takes them
#                                      (default /dev/i2c-0 and 0x58; exported)
#   LM48560_TEST_RAM_DIR       the store's working copy: RAM (/run/nvram)
#   LM48560_TEST_FLASH_DIR     its committed copy: FLASH (/var/lib/nvram)
#   LM48560_TEST_NO_CHIP_ADDR  an address on the bus where no chip answers:
#                              NO_CHIP_ADDR (0x21)
#   LM48560_TEST_I2CGET, _I2CSET  i2c-tools' commands: I2CGET and I2CSET
#                              (i2cget, i2cset; give paths where a shell
#                              prefers its own)
# I2C_NUM is the bus's number, as i2c-tools name it. A bus that is no
# /dev/i2c-N or missing i2c-tools are a setup_error. Everything on that bus
# address and in those folders is overwritten.
use_chip() {
    CHIP=i2c
    LM48560_I2C_BUS=${LM48560_I2C_BUS:-/dev/i2c-0}
    LM48560_I2C_ADDR=${LM48560_I2C_ADDR:-0x58}
    export LM48560_I2C_BUS LM48560_I2C_ADDR
    RAM=${LM48560_TEST_RAM_DIR:-/run/nvram}
    FLASH=${LM48560_TEST_FLASH_DIR:-/var/lib/nvram}
    NO_CHIP_ADDR=${LM48560_TEST_NO_CHIP_ADDR:-0x21}
    I2C_NUM=${LM48560_I2C_BUS##*/i2c-}
    case $I2C_NUM in
    '' | *[!0-9]*) setup_error "LM48560_I2C_BUS is no /dev/i2c-N: $LM48560_I2C_BUS" ;;
    esac
    I2CGET=${LM48560_TEST_I2CGET:-i2cget}
    I2CSET=${LM48560_TEST_I2CSET:-i2cset}
    if ! command -v "$I2CGET" >/dev/null || ! command -v "$I2CSET" >/dev/null; then
        setup_error "$I2CGET and $I2CSET are needed on a chip"
    fi
}

# fresh_device [B0 B1 B2 B3]: a new device with an empty store: RAM and FLASH
# (the store's folders) hold nothing, and the registers hold B0 to B3 (as
# set_regs takes them), or read 0x00 without them: on a chip they are set to
# 0, their power-up state; a simulated device is a new, empty
# LM48560_SIM_DIR (exported) in TOP, without even a register file.
fresh_device() {
    if [ "$CHIP" = i2c ]; then
        rm -rf "$RAM" "$FLASH" || setup_error "cannot clear the store's folders"
        if [ $# -eq 0 ]; then
            set -- 0 0 0 0
        fi
    else
        LM48560_SIM_DIR=$(mktemp -d "$TOP/device.XXXXXX") || setup_error "cannot make a simulated device"
        export LM48560_SIM_DIR
        RAM=$LM48560_SIM_DIR/ram
        FLASH=$LM48560_SIM_DIR/flash
    fi
    if [ $# -gt 0 ]; then
        set_regs "$@"
    fi
}

# restart: the device loses what it holds in RAM: the store's working copy,
# and the registers, which read 0x00 again.
restart() {
    rm -rf "$RAM"
    if [ "$CHIP" = i2c ]; then
        set_regs 0 0 0 0
    fi
}

# set_regs B0 [B1 [B2 [B3]]]: sets the registers from 0 up to these bytes,
# each a number in decimal or in hexadecimal with 0x. On a chip with i2cset,
# each given register; on the simulated chip the register file then holds
# exactly these bytes.
set_regs() {
    if [ "$CHIP" = i2c ]; then
        hs_reg=0
        for hs_byte in "$@"; do
            "$I2CSET" -y "$I2C_NUM" "$LM48560_I2C_ADDR" "$hs_reg" "$hs_byte" ||
                setup_error "i2cset of register $hs_reg failed"
            hs_reg=$((hs_reg + 1))
        done
        return
    fi
    hs_format=''
    for hs_byte in "$@"; do
        hs_format="$hs_format$(printf '\\%03o' "$((hs_byte))")"
    done
    preset_regs "$hs_format"
}

# preset_regs FORMAT: sets the registers to the bytes of a printf format
# ('\245\001': 0xa5 and 0x01), which the simulated chip's register file then
# holds exactly; a register past them reads 0x00, and on a chip is set to 0.
preset_regs() {
    if [ "$CHIP" = i2c ]; then
        # shellcheck disable=SC2046,SC2059 # the bytes, one word each
        set -- $(printf "$1" | od -An -v -tu1) 0 0 0 0
        set_regs "$1" "$2" "$3" "$4"
        return
    fi
    mkdir -p "$LM48560_SIM_DIR/ram" || setup_error "cannot make $LM48560_SIM_DIR/ram"
    # shellcheck disable=SC2059 # the bytes are a printf format
    printf "$1" >"$LM48560_SIM_DIR/ram/lm48560-regs" || setup_error "cannot preset the registers"
}

# regs: prints the four registers, 0 to 3, as "a5 00 1f 00": two lower-case
# hexadecimal digits each, one space between, no line end. On the simulated
# chip a byte missing from the register file reads 00, and a file longer than
# four bytes shows every byte; on a chip (i2cget) a register that cannot be
# read shows as "??".
regs() {
    hr_all=''
    if [ "$CHIP" = i2c ]; then
        for hr_reg in 0 1 2 3; do
            hr_byte=$("$I2CGET" -y "$I2C_NUM" "$LM48560_I2C_ADDR" "$hr_reg" 2>/dev/null) || hr_byte='??'
            hr_all="$hr_all ${hr_byte#0x}"
        done
        printf '%s' "${hr_all# }"
        return
    fi
    hr_file=$LM48560_SIM_DIR/ram/lm48560-regs
    hr_count=0
    if [ -f "$hr_file" ]; then
        for hr_byte in $(od -An -v -tx1 "$hr_file"); do
            hr_all="$hr_all $hr_byte"
            hr_count=$((hr_count + 1))
        done
    fi
    while [ "$hr_count" -lt 4 ]; do
        hr_all="$hr_all 00"
        hr_count=$((hr_count + 1))
    done
    printf '%s' "${hr_all# }"
}

# no_chip COMMAND [ARG...]: runs COMMAND where the tool reaches no chip. On a
# chip LM48560_I2C_ADDR is NO_CHIP_ADDR for it; on the simulated device a
# folder takes the place of the register file first, for good (that device
# keeps no registers).
no_chip() {
    if [ "$CHIP" = i2c ]; then
        LM48560_I2C_ADDR=$NO_CHIP_ADDR "$@"
        return
    fi
    if [ ! -d "$LM48560_SIM_DIR/ram/lm48560-regs" ]; then
        rm -f "$LM48560_SIM_DIR/ram/lm48560-regs"
        mkdir -p "$LM48560_SIM_DIR/ram/lm48560-regs" || setup_error "cannot make the register file a folder"
    fi
    "$@"
}

# expect_regs WHAT "a5 00 1f 00": one check WHAT, which passes when regs
# prints exactly that.
expect_regs() {
    he_got=$(regs)
    if [ "$he_got" = "$2" ]; then
        pass
    else
        fail "$1" "registers $he_got, expected $2"
    fi
}

# ---- Bus transfers (on a chip) -------------------------------------------------

# can_count_transfers: succeeds when the kernel's SMBus trace events can count
# the bus transfers of a command, mounting tracefs at TRACE
# (/sys/kernel/tracing) where it is missing. Needs root.
can_count_transfers() {
    TRACE=/sys/kernel/tracing
    [ -d "$TRACE/events/smbus" ] || mount -t tracefs tracefs "$TRACE" 2>/dev/null
    [ -d "$TRACE/events/smbus/smbus_result" ]
}

# transfers COMMAND [ARG...]: prints how many SMBus transfers COMMAND made, one
# per read or write of a register, and throws its output away. After
# can_count_transfers succeeded.
transfers() {
    : >"$TRACE/trace"
    echo 1 >"$TRACE/events/smbus/smbus_result/enable"
    "$@" >/dev/null 2>&1
    echo 0 >"$TRACE/events/smbus/smbus_result/enable"
    grep -c 'smbus_result:' "$TRACE/trace"
}

# ---- Store files ---------------------------------------------------------------
#
# A reference is a saved copy of a store file, or no file at all for a store
# file that must be missing. SIM below is a simulated device's folder. Its
# store files: the working copy, the two committed copies, and the committed
# copy of the single-file layout (flash/nvram, before the two copies).
STORE_FILES="ram/nvram flash/nvram.0 flash/nvram.1 flash/nvram"

# same_as FILE REF: succeeds when FILE holds exactly the bytes of REF, or both
# are missing.
same_as() {
    if [ -e "$2" ]; then
        cmp -s "$1" "$2"
    else
        [ ! -e "$1" ]
    fi
}

# old_or_new FILE OLD NEW: succeeds when FILE is the same as OLD or as NEW.
old_or_new() {
    same_as "$1" "$2" || same_as "$1" "$3"
}

# no_temp_files SIM: succeeds when neither folder of SIM holds a temporary
# store file.
no_temp_files() {
    [ ! -e "$1/ram/.nvram.tmp" ] && [ ! -e "$1/flash/.nvram.tmp" ]
}

# ref_of NAME FILE: prints the reference of the store file FILE (one of
# STORE_FILES) saved as NAME: $TOP/ref/NAME.ram, NAME.flash.0, NAME.flash.1
# and NAME.flash.
ref_of() {
    hr_base=${2#*/}
    printf '%s\n' "$TOP/ref/$1.${2%%/*}${hr_base#nvram}"
}

# save SIM NAME: keeps the store files of SIM as the references NAME.
save() {
    mkdir -p "$TOP/ref"
    for hv_file in $STORE_FILES; do
        hv_ref=$(ref_of "$2" "$hv_file")
        rm -f "$hv_ref"
        if [ -e "$1/$hv_file" ]; then cp "$1/$hv_file" "$hv_ref"; fi
    done
}

# same_files SIM NAME [ram|flash]: succeeds when each store file of SIM (or
# of its ram or flash folder) is the same as its reference NAME.
same_files() {
    for hv_file in $STORE_FILES; do
        case $hv_file in
        "${3:-}"*) same_as "$1/$hv_file" "$(ref_of "$2" "$hv_file")" || return 1 ;;
        esac
    done
}

# store_steps NVRAM SIM STEP...: builds a store in SIM with the nvram command
# NVRAM, a step at a time: KEY=VALUE sets it, "commit" commits. Fails at the
# first step that fails.
store_steps() {
    hs_nv=$1 hs_sim=$2
    shift 2
    for hs_step in "$@"; do
        if [ "$hs_step" = commit ]; then
            LM48560_SIM_DIR=$hs_sim "$hs_nv" commit
        else
            LM48560_SIM_DIR=$hs_sim "$hs_nv" set "$hs_step"
        fi || return 1
    done
}
