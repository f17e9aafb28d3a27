# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# shellcheck disable=SC2154,SC2034 # settings from ./run, and results for it
# The arm64 guest's kernel for ./run, which sources this file: Debian's arm64
# kernel package with its headers and source, i2c-stub built against it, and
# the modules of the guest's disk. It reads ./run's settings (cache,
# kernel_dir) and uses its die, stage and disk_modules.
# arm64_apt_index: an apt index of the host's and arm64 packages, of this
# script's own: the machine's sources, nothing else of its apt state. Sets
# host_arch and apt_options, the options that use it.
arm64_apt_index() {
    host_arch=$(dpkg --print-architecture)
    apt_options=(-o "APT::Architecture=$host_arch" -o "APT::Architectures::=$host_arch"
        -o APT::Architectures::=arm64 -o "Dir::State::Lists=$cache/apt/lists"
        -o "Dir::Cache=$cache/apt/cache" -o Dir::State::Status=/dev/null
        -o Acquire::Languages=none -o APT::Sandbox::User=root)
    mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial"
    apt-get "${apt_options[@]}" -qq update || die "apt-get update of the arm64 index failed"
}

# fetch_arm64 DIR: downloads into DIR the newest arm64 kernel whose headers,
# source and host build scripts the mirror has at the same version, and the
# guest's programs. Sets kernel_package, abi and version.
fetch_arm64() {
    arm64_apt_index
    local candidates pkg
    candidates=$(apt-cache "${apt_options[@]}" search --names-only '^linux-image-6\.1\.0-[0-9]+-arm64$' |
        awk '{print $1}' | sort -V -r)
    [ -n "$candidates" ] || die "no linux-image-6.1.0-*-arm64 package known to apt"
    # The newest first; an index can name one the mirror no longer has.
    for pkg in $candidates; do
        abi=${pkg#linux-image-}
        abi=${abi%-arm64}
        version=$(apt-cache "${apt_options[@]}" show --no-all-versions "$pkg:arm64" |
            sed -n 's/^Version: //p' | head -n 1)
        rm -rf "$1"
        mkdir -p "$1"
        if (cd "$1" && apt-get "${apt_options[@]}" download -qq "$pkg:arm64=$version" \
            "linux-headers-$abi-arm64:arm64=$version" "linux-headers-$abi-common=$version" \
            "linux-kbuild-6.1:$host_arch=$version" "linux-source-6.1=$version" \
            busybox-static:arm64 i2c-tools:arm64 libi2c0:arm64); then
            kernel_package=$pkg
            return
        fi
    done
    die "could not download an arm64 kernel with its headers and source"
}

# vermagic MODULE: the kernel release and options a module was built for.
vermagic() {
    grep -a -o 'vermagic=[[:print:]]*' "$1" | head -n 1
}

kernel_arm64() {
    local tmp=$kernel_dir.tmp debs=$cache/debs-arm64 objtree stub found source_pid
    if [ -f "$kernel_dir/package" ] && [ ! -f "$kernel_dir/disk/order" ]; then
        # Kept from before the guest had a disk: the disk's modules of the
        # same kernel, from its package alone, while the mirror has it (else
        # everything anew).
        local name
        name=$(cat "$kernel_dir/package")
        arm64_apt_index
        rm -rf "$debs"
        mkdir -p "$debs"
        if (cd "$debs" && apt-get "${apt_options[@]}" download -qq \
            "${name%%_*}:arm64=$(echo "$name" | cut -d _ -f 2)"); then
            disk_modules "$debs/$name" "$kernel_dir/disk"
        else
            rm -rf "$kernel_dir"
        fi
        rm -rf "$debs"
    fi
    [ ! -f "$kernel_dir/package" ] || return 0
    fetch_arm64 "$debs"
    stage "downloads: $(du -sm "$debs" | cut -f1) MB"

    rm -rf "$tmp"
    mkdir -p "$tmp"
    # The stub's source: only the one file, read from the head of the source
    # archive (tar stops at it, and the rest of the pipe ends on a broken
    # pipe), while the kernel and headers are unpacked.
    stub=$tmp/i2c-stub
    mkdir -p "$stub"
    (dpkg-deb --fsys-tarfile "$debs"/linux-source-6.1_*.deb |
        tar -x -O ./usr/src/linux-source-6.1.tar.xz | xz -d -c |
        tar -x -O --occurrence=1 linux-source-6.1/drivers/i2c/i2c-stub.c >"$stub/i2c-stub.c") \
        2>/dev/null &
    source_pid=$!

    dpkg-deb --fsys-tarfile "$debs/${kernel_package}_"*.deb |
        tar -x -C "$tmp" --wildcards './boot/vmlinuz-*' '*/i2c-dev.ko'
    mv "$tmp"/boot/vmlinuz-* "$tmp/vmlinuz"
    found=$(find "$tmp/lib" -name i2c-dev.ko | head -n 1)
    [ -n "$found" ] || die "i2c-dev.ko is not in $kernel_package"
    mv "$found" "$tmp/i2c-dev.ko"
    rm -rf "${tmp:?}/lib" "${tmp:?}/boot"
    disk_modules "$(echo "$debs/${kernel_package}_"*.deb)" "$tmp/disk"

    # The SMBus stub, built out of tree against the kernel's headers. Their
    # Makefile names the common headers by absolute path: point it here.
    for deb in "$debs"/linux-headers-*.deb "$debs"/linux-kbuild-*.deb; do
        dpkg-deb -x "$deb" "$tmp/headers"
    done
    objtree=$tmp/headers/usr/src/linux-headers-$abi-arm64
    sed -i "s|^include /usr/src/|include $tmp/headers/usr/src/|" "$objtree/Makefile"
    wait "$source_pid" || true
    grep -q 'SMBus stub driver' "$stub/i2c-stub.c" ||
        die "drivers/i2c/i2c-stub.c is not in linux-source-6.1 $version"
    echo 'obj-m := i2c-stub.o' >"$stub/Kbuild"
    if ! make -C "$objtree" M="$stub" CROSS_COMPILE="$cross" modules >"$stub/build.log" 2>&1; then
        cat "$stub/build.log" >&2
        die "the SMBus stub did not build"
    fi
    mv "$stub/i2c-stub.ko" "$tmp/i2c-stub.ko"
    # The kernel loads only a module built for it.
    [ "$(vermagic "$tmp/i2c-stub.ko")" = "$(vermagic "$tmp/i2c-dev.ko")" ] ||
        die "i2c-stub.ko: $(vermagic "$tmp/i2c-stub.ko"), the kernel's $(vermagic "$tmp/i2c-dev.ko")"
    rm -rf "$tmp/headers" "$stub"
    stage "kernel unpacked, i2c-stub.ko built for $abi-arm64"

    for deb in "$debs"/busybox-static_*.deb "$debs"/i2c-tools_*.deb "$debs"/libi2c0_*.deb; do
        dpkg-deb -x "$deb" "$tmp/userland"
    done
    echo "${kernel_package}_${version}_arm64.deb" >"$tmp/package"
    rm -rf "$kernel_dir" "$debs"
    mv "$tmp" "$kernel_dir"
}
