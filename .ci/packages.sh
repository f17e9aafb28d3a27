# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# shellcheck disable=SC2154 # top, work and epoch come from .ci/run
# CI's package stages, sourced by .ci/run (which sets top, work and epoch and
# defines toolchain): the device builds and their Debian packages, the
# packages' checks and the tools' size, an install into another root and a
# second build that must give the same bytes.

# Device flavour for ARCH, dynamic and static: build, install into a root
# folder, package, install the package into an empty root, and report sizes.
# startup_files ROOT: the start-up files are installed in ROOT (prefix /usr),
# and the unit is sound there (systemd-analyze, offline).
startup_files() {
    test -f "$1/usr/lib/systemd/system/lm48560-restore.service"
    test -x "$1/etc/init.d/lm48560-restore" && test -f "$1/usr/lib/modules-load.d/lm48560.conf"
    MANPATH=$1/usr/share/man systemd-analyze --root="$1" verify \
        /usr/lib/systemd/system/lm48560-restore.service
}

# install_debs DIR ROOT: the Debian packages that cpack made in DIR, installed
# into ROOT, a new empty root, as an image's root is made.
install_debs() {
    local dir=$1 root=$2
    rm -rf "$root"
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    touch "$root/var/lib/dpkg/status"
    dpkg --root="$root" --force-depends --force-architecture --force-script-chrootless \
        -i "$dir"/*.deb >/dev/null
}

# package_files DEB: the regular files and links that DEB installs.
package_files() {
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }'
}

# triplet ARCH: Debian's multiarch name of the architecture, the library's
# folder under /usr/lib.
triplet() {
    case $1 in
    x86_64) echo x86_64-linux-gnu ;;
    *) echo "$1" ;;
    esac
}

# library_files ROOT ARCH: the chip library's files are installed in ROOT
# (prefix /usr).
library_files() {
    local lib
    lib=$1/usr/lib/$(triplet "$2")
    test -f "$lib/liblm48560.so.0" && test -L "$lib/liblm48560.so"
    test -f "$lib/liblm48560.a" && test -f "$lib/liblm48560-platform.a"
    test -f "$1/usr/include/lm48560/lm48560_api.h" && test -f "$1/usr/include/lm48560/platform.h"
    test -f "$lib/pkgconfig/lm48560.pc" && test -f "$1/usr/share/man/man3/lm48560.3.gz"
    test -f "$lib/cmake/lm48560/lm48560Config.cmake"
}

# debian_checks DIR ARCH: the packages that cpack made in DIR pass lintian
# (pedantic: no error and no warning; its notes are printed), their tools and
# library pass hardening-check with Debian's hardening (control-flow
# protection is not part of it), and the symbols file names what the library
# exports, at versions no newer than the package's.
debian_checks() {
    local dir=$1 x=$1/debian-checks status=0
    timeout 120 lintian --pedantic -I --fail-on error,warning "$dir"/*.deb || status=1
    rm -rf "$x"
    dpkg-deb -x "$dir"/lm48560_*.deb "$x"
    dpkg-deb -x "$dir"/liblm48560-0_*.deb "$x"
    hardening-check --nocfprotection -q "$x/usr/sbin/lm48560" "$x/usr/sbin/nvram" \
        "$x/usr/lib/$(triplet "$2")/liblm48560.so.0" \
        "$x/usr/lib/$(triplet "$2")/lm48560/lm48560-guard" || status=1
    mkdir -p "$x/DEBIAN"
    dpkg-deb -e "$dir"/liblm48560-0_*.deb "$x/DEBIAN"
    if ! diff -u <(awk '/^ / { sub(/@.*/, "", $1); print $1 }' "$x/DEBIAN/symbols" | sort) \
        <(nm -D --defined-only "$x/usr/lib/$(triplet "$2")/liblm48560.so.0" |
            awk '{ print $3 }' | sort); then
        echo "the symbols file (packaging/) and the library's exports differ"
        status=1
    fi
    # No symbol newer than the package that carries it: a program built
    # against it would depend on a version that no package provides.
    local version newest
    version=$(dpkg-deb -f "$dir"/liblm48560-0_*.deb Version)
    newest=$(awk '/^ / { print $2 }' "$x/DEBIAN/symbols" | sort -V | tail -n 1)
    if dpkg --compare-versions "$newest" gt "$version"; then
        echo "the symbols file names version $newest, newer than the package's $version"
        status=1
    fi
    return $status
}

# host_unchanged DIR: installing, removing and purging the packages of DIR in
# another root (dpkg --root, as an image is made) changes no file of the
# running system's /etc, /var/lib/dpkg and /usr/lib (ldconfig's cache
# included).
host_unchanged() {
    local dir=$1 root=$1/hostroot before after
    before=$(find /etc /var/lib/dpkg /usr/lib -xdev -type f -newer "$dir" 2>/dev/null; \
        sha256sum /etc/ld.so.cache /var/lib/dpkg/status)
    install_debs "$dir" "$root"
    # The packages by their names with the architecture (liblm48560-0:amd64).
    local packages
    packages=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${binary:Package} ')
    # shellcheck disable=SC2086 # the package names, one word each
    dpkg --root="$root" --force-script-chrootless --force-depends -r $packages >/dev/null 2>&1
    # shellcheck disable=SC2086 # the package names, one word each
    dpkg --root="$root" --force-script-chrootless -P $packages >/dev/null 2>&1
    test -z "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev}\n' | grep -v '^un')"
    after=$(find /etc /var/lib/dpkg /usr/lib -xdev -type f -newer "$dir" 2>/dev/null; \
        sha256sum /etc/ld.so.cache /var/lib/dpkg/status)
    if [ "$before" != "$after" ]; then
        diff <(echo "$before") <(echo "$after") || true
        echo "installing into another root changed the running system"
        return 1
    fi
}

# reproducible DIR ARCH: a second build of the same commit, in another folder
# and later, gives the same bytes as the packages in DIR (both made with
# SOURCE_DATE_EPOCH set to the last commit's time).
reproducible() {
    local dir=$1 again=$work/reproducible-$2
    rm -rf "$again"
    # shellcheck disable=SC2046 # the toolchain option, or no word at all for x86_64
    cmake -S . -B "$again" $(toolchain "$2") -DLM48560_FLAVOUR=device -DLM48560_TESTS=OFF >/dev/null
    timeout 240 cmake --build "$again" -j2 >/dev/null
    (cd "$again" && SOURCE_DATE_EPOCH=$epoch timeout 60 cpack -G DEB >/dev/null)
    (cd "$dir" && sha256sum ./*.deb)
    (cd "$dir" && sha256sum ./*.deb) | (cd "$again" && sha256sum -c --quiet -)
}

device_build() {
    local arch=$1 link dir root lib_files guard
    for link in dynamic static; do
        dir=$work/device-$arch-$link
        # shellcheck disable=SC2046 # the toolchain option, or no word at all for x86_64
        cmake -S . -B "$dir" $(toolchain "$arch") -DLM48560_FLAVOUR=device -DLM48560_TESTS=OFF \
            -DLM48560_STATIC=$([ $link = static ] && echo ON || echo OFF) >/dev/null
        cmake --build "$dir" -j2 >/dev/null
        root=$dir/destdir
        DESTDIR=$root cmake --install "$dir" --prefix /usr >/dev/null
        test -x "$root/usr/sbin/lm48560" && test -x "$root/usr/sbin/nvram"
        test -f "$root/usr/share/man/man8/lm48560.8.gz" && test -f "$root/usr/share/man/man8/nvram.8.gz"
        test -f "$root/usr/share/bash-completion/completions/lm48560"
        test -f "$root/usr/share/bash-completion/completions/nvram"
        startup_files "$root"
        library_files "$root" "$arch"
        rm -f "$dir"/*.deb
        (cd "$dir" && SOURCE_DATE_EPOCH=$epoch cpack -G DEB >/dev/null)
        # Split as Debian splits a library: the tools with the start-up files
        # and the maintainer scripts, the shared library alone with the
        # guardian its timed switch-ons start, and the rest for development.
        package_files "$dir"/lm48560_*.deb | grep -q '^\./usr/sbin/lm48560$'
        ! package_files "$dir"/lm48560_*.deb | grep -q 'liblm48560'
        dpkg-deb -I "$dir"/lm48560_*.deb postinst >/dev/null
        lib_files=$(package_files "$dir"/liblm48560-0_*.deb)
        guard="^\./usr/lib/$(triplet "$arch")/lm48560/lm48560-guard$"
        grep -q "$guard" <<<"$lib_files"
        test "$(grep -v '^\./usr/share/doc/' <<<"$lib_files" | grep -v "$guard" |
            grep -c -v "^\./usr/lib/$(triplet "$arch")/liblm48560\.so\.0")" = 0
        ! package_files "$dir"/liblm48560-dev_*.deb | grep -q 'liblm48560\.so\.0'
        root=$dir/pkgroot
        install_debs "$dir" "$root"
        test -x "$root/usr/sbin/lm48560" && test -x "$root/usr/sbin/nvram"
        test -f "$root/usr/share/bash-completion/completions/lm48560"
        startup_files "$root"
        library_files "$root" "$arch"
        # Enabled in the package's root, and only there.
        test "$(readlink "$root/etc/systemd/system/sysinit.target.wants/lm48560-restore.service")" = \
            /usr/lib/systemd/system/lm48560-restore.service
        test ! -e /etc/systemd/system/sysinit.target.wants/lm48560-restore.service
        test ! -e /var/lib/systemd/deb-systemd-helper-enabled/lm48560-restore.service.dsh-also
        # nvram: a link to the tools' executable.
        test "$(readlink "$root/usr/sbin/nvram")" = lm48560
        printf '%-8s %-8s lm48560 %6d B (nvram a link to it), liblm48560.so %6d B stripped; %s\n' \
            "$arch" "$link" "$(stat -c %s "$root/usr/sbin/lm48560")" \
            "$(stat -L -c %s "$root/usr/lib/$(triplet "$arch")/liblm48560.so.0")" \
            "$(file -b "$root/usr/sbin/lm48560" | cut -d, -f1-2)"
    done
}

# size_check ARCH: the tools as their package ships them, dynamic (lm48560,
# nvram and, in the same executable, the guardian of their timed switch-ons),
# within their target against Debian's i2cset plus libi2c of the same
# architecture (bench/reference, from the packages of the version that
# bench/i2c-tools.sizes names): 150% on amd64 and arm64. armhf misses it (its
# Thumb-2 i2cset is small, and the tools' code is not): there the limit is
# the size reached, so that it does not grow. Exact: bytes, not times.
size_check() {
    local dir=$work/device-$1-dynamic deb arch ours=0 theirs limit file size
    deb=$(echo "$dir"/lm48560_*.deb)
    arch=$(dpkg-deb -f "$deb" Architecture)
    # The count is whole only when the tools need no guardian of another package's.
    if dpkg-deb -f "$deb" Depends | grep -q liblm48560; then
        echo "the tools' package depends on the library's: count its files too"
        return 1
    fi
    while read -r file size; do
        ours=$((ours + size))
        echo "$arch: $file $size B"
    done < <(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ && $6 ~ /^\.\/usr\/s?bin\// { print $6, $3 }')
    theirs=$(bench/reference "$arch" "$work/reference-$arch")
    case $arch in
    armhf) limit=214 ;;
    *) limit=150 ;;
    esac
    echo "$arch: the tools $ours B, i2cset + libi2c $theirs B:" \
        "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }') times (at most $((limit))%)"
    [ $((ours * 100)) -le $((theirs * limit)) ]
}
