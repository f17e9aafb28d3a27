#!/bin/sh
# SPDX-License-Identifier: MIT
# The start-up files and the Debian package's maintainer scripts.
#
#   sh startup_test.sh BUILD_DIR CMAKE
#
# BUILD_DIR: a built tree of the host flavour; CMAKE: the cmake that installs
# it. Everything goes into the suite's scratch folder:
# - installed with the prefix /usr (DESTDIR): where each file goes and what
#   the unit and the init script run; systemd-analyze checks the unit where
#   it is there;
# - installed with a prefix of its own: its init script run on a simulated
#   device;
# - the maintainer scripts on a root of their own (DPKG_ROOT, as dpkg --root
#   with --force-script-chrootless runs them), with deb-systemd-helper where
#   it is there and without it.
# A missing systemd-analyze or deb-systemd-helper skips its checks (under CI,
# fails them). Prints a line for each failed or skipped check, then
# "N passed, N failed".

if [ $# -ne 2 ] || [ ! -f "$1/cmake_install.cmake" ]; then
    echo "usage: sh startup_test.sh BUILD_DIR CMAKE" >&2
    exit 2
fi
BUILD=$1
CMAKE=$2
# shellcheck source=tests/harness.sh
. "$(dirname "$0")/../harness.sh"
UNIT=lm48560-restore.service

# ---- Installed with the prefix /usr ------------------------------------------------

ROOT=$TOP/root
DESTDIR=$ROOT "$CMAKE" --install "$BUILD" --prefix /usr >/dev/null ||
    setup_error "cmake --install into $ROOT failed"
for file in "/usr/lib/systemd/system/$UNIT" /etc/init.d/lm48560-restore \
    /usr/lib/modules-load.d/lm48560.conf; do
    assert "installed: $file" [ -f "$ROOT$file" ]
done
assert "installed: the init script is executable" [ -x "$ROOT/etc/init.d/lm48560-restore" ]
check "the unit runs the installed tool" 0 '' 'ExecStart=/usr/sbin/lm48560 restore\n' \
    grep '^ExecStart=' "$ROOT/usr/lib/systemd/system/$UNIT"
check "the init script runs the installed tool" 0 '' 'LM48560=/usr/sbin/lm48560\n' \
    grep '^LM48560=' "$ROOT/etc/init.d/lm48560-restore"
check "the modules-load entry" 0 '' 'i2c-dev\n' grep -v '^#' "$ROOT/usr/lib/modules-load.d/lm48560.conf"
if command -v systemd-analyze >/dev/null 2>&1; then
    check "systemd-analyze verify" 0 '' '' env MANPATH="$ROOT/usr/share/man" \
        systemd-analyze --root="$ROOT" verify "/usr/lib/systemd/system/$UNIT"
else
    skip_missing "systemd-analyze verify (no systemd-analyze here)"
fi

# ---- The init script on a simulated device --------------------------------------

# Another prefix: the script goes to PREFIX/etc/init.d and runs PREFIX/sbin's
# tool.
LOCAL=$TOP/local
DESTDIR='' "$CMAKE" --install "$BUILD" --prefix "$LOCAL" >/dev/null ||
    setup_error "cmake --install --prefix $LOCAL failed"
SCRIPT=$LOCAL/etc/init.d/lm48560-restore
fresh_device 0 0x22 0 0
"$LOCAL/sbin/nvram" set lm48560_gain=0x1F || setup_error "nvram set failed"
"$LOCAL/sbin/nvram" set siren_signal=on || setup_error "nvram set failed"
case " $(cat /proc/cmdline 2>/dev/null) " in
*" lm48560.restore=0 "* | *" systemd.restore_state=0 "*)
    skip "init script start (this kernel's command line asks for no restore)"
    ;;
*)
    check "init script start" 0 '' 'gain\t=0x1F\n' "$SCRIPT" start
    expect_regs "init script start: registers" '00 22 1f 00'
    check "init script start: siren" 0 '' 'signal status : off\n' "$LOCAL/sbin/lm48560" signal read
    ;;
esac
check "init script stop" 0 '' '' "$SCRIPT" stop
check "init script status" 3 '' '*' "$SCRIPT" status
check "init script, unknown action" 2 'usage: *' '' "$SCRIPT" reload
# Removed but not purged: the script stays behind, the tool is gone.
mv "$LOCAL/sbin/lm48560" "$LOCAL/sbin/lm48560.gone"
check "init script start without the tool" 0 '' '' "$SCRIPT" start

# ---- The maintainer scripts on a root of their own --------------------------------

DEBIAN=$BUILD/startup/debian
LINK=/etc/systemd/system/sysinit.target.wants/$UNIT
# A root with the unit in place, as dpkg unpacks it before postinst.
new_root() {
    rm -rf "$TOP/pkg"
    mkdir -p "$TOP/pkg/usr/lib/systemd/system"
    cp "$ROOT/usr/lib/systemd/system/$UNIT" "$TOP/pkg/usr/lib/systemd/system/"
}
# linked: prints where the unit's link in the root points, or "none".
linked() {
    readlink "$TOP/pkg$LINK" || echo none
}
# script PATH NAME ARG...: runs the maintainer script NAME on the root as dpkg
# does, with PATH as the search path.
script() {
    sc_path=$1
    sc_name=$2
    shift 2
    env PATH="$sc_path" DPKG_ROOT="$TOP/pkg" DPKG_MAINTSCRIPT_PACKAGE=lm48560 \
        DPKG_MAINTSCRIPT_NAME="$sc_name" /bin/sh "$DEBIAN/$sc_name" "$@"
}

# Without deb-systemd-helper: the link that "systemctl enable" makes, on the
# first installation only; purge removes it.
mkdir -p "$TOP/bin"
for tool in mkdir ln rm rmdir; do
    ln -s "$(command -v "$tool")" "$TOP/bin/$tool" || setup_error "no $tool"
done
new_root
check "postinst configure, no helper" 0 '' '' script "$TOP/bin" postinst configure
expect "postinst configure, no helper: enabled" "/usr/lib/systemd/system/$UNIT" "$(linked)"
rm "$TOP/pkg$LINK"
check "postinst configure 0.0.9, disabled, no helper" 0 '' '' script "$TOP/bin" postinst configure 0.0.9
expect "an upgrade keeps the unit disabled, no helper" none "$(linked)"
check "postinst configure again, no helper" 0 '' '' script "$TOP/bin" postinst configure
check "prerm remove, no helper" 0 '' '' script "$TOP/bin" prerm remove
check "postrm remove, no helper" 0 '' '' script "$TOP/bin" postrm remove
check "postrm purge, no helper" 0 '' '' script "$TOP/bin" postrm purge
expect "postrm purge, no helper: link removed" none "$(linked)"

# With deb-systemd-helper: enabled, then forgotten at purge.
if command -v deb-systemd-helper >/dev/null 2>&1; then
    new_root
    check "postinst configure" 0 '' '' script "$PATH" postinst configure
    expect "postinst configure: enabled" "/usr/lib/systemd/system/$UNIT" "$(linked)"
    check "postrm remove" 0 '' '' script "$PATH" postrm remove
    check "postrm purge" 0 '' '' script "$PATH" postrm purge
    expect "postrm purge: link removed" none "$(linked)"
    assert "postrm purge: no mask left" [ ! -e "$TOP/pkg/etc/systemd/system/$UNIT" ]
else
    skip_missing "maintainer scripts with deb-systemd-helper (not installed here)"
fi

finish
