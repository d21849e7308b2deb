#!/usr/bin/env bash
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# A small QEMU guest with Debian's own kernel and its stock floppy driver, in
# which tolvex runs against QEMU's emulated PC floppy controller.
#
#   scripts/guest.sh prepare [--demo]
#       Fetches the kernel (the package linux-image-amd64 depends on, kept
#       under build/guest/ so that later runs need no network), builds tolvex
#       and the floppy test driver statically (build/guest/static) and the
#       guest's base initramfs, with Perl for docs/floppy.md's format command,
#       and marks the guest ready (build/guest/ready). With --demo, only
#       tolvex, built without the tests (build/guest/static-demo), so that
#       neither GoogleTest nor libvterm is needed. When a tool or the kernel
#       package cannot be had, it says why in build/guest/why and exits 0,
#       and the guest tests skip with that reason.
#
#   scripts/guest.sh run [options] CASE
#       Boots the guest and runs the shell script CASE in it as root on the
#       serial console, which is this script's standard input and output: the
#       console is a terminal of 80x25, with the case's program as its session
#       leader. The kernel's own console is a fourth port that goes nowhere,
#       so that its messages (the power-down line) stay off the terminal;
#       dmesg in the guest still has them. CASE may call load_floppy (insmod
#       the driver) and save FILE (send FILE out through the second serial
#       port). The guest powers off when CASE ends. Options:
#         --floppy IMG     the disk in drive A: (a raw 819,200-byte image)
#         --floppy-b IMG   the disk in drive B:
#         --readonly       the disk is write-protected
#         --empty          drive A: has no disk
#         --out FILE       what the case saves
#         --status FILE    the case's exit status and the kernel's messages
#         --monitor SOCK   QEMU's monitor on this Unix socket (for "change")
#         --put FILE       a copy of FILE in the guest's /root (repeatable)
#         --timeout SECS   kill the guest after this long (default 240)
#         --trace FILE     QEMU's trace of the floppy controller's ports
#                          (fdc_ioport_read/write) in FILE: every command and
#                          result byte the driver exchanged with it
#
# The guest always runs under TCG (never KVM), as on the CI machines.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
guest=$root/build/guest
here=$root/tests/guest

missing_tools() {
    local t missing=()
    for t in qemu-system-x86_64 cpio dpkg-deb cmake readelf flock; do
        command -v "$t" >/dev/null 2>&1 || missing+=("$t")
    done
    [ -e /bin/busybox ] && file_is_static /bin/busybox || missing+=("busybox-static")
    echo "${missing[*]}"
}

file_is_static() {
    # A static busybox has no program interpreter.
    ! LC_ALL=C readelf -l "$1" 2>/dev/null | grep -q 'program interpreter'
}

fetch_kernel() {
    mkdir -p "$guest"
    local deb
    deb=$(ls "$guest"/linux-image-*-amd64_*.deb 2>/dev/null | sort -V | tail -1 || true)
    if [ -z "$deb" ]; then
        local pkg
        pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/{print $2; exit}')
        if [ -z "$pkg" ]; then
            apt-get update -qq >/dev/null 2>&1 || true
            pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/{print $2; exit}')
        fi
        [ -n "$pkg" ] || { echo "guest: cannot find Debian's kernel package (linux-image-amd64)" >&2; return 1; }
        (cd "$guest" && apt-get download -q "$pkg" >/dev/null 2>&1) ||
            { echo "guest: cannot download $pkg" >&2; return 1; }
        deb=$(ls "$guest"/linux-image-*-amd64_*.deb | sort -V | tail -1)
    fi
    if [ ! -e "$guest/kernel/stamp" ] || [ "$(cat "$guest/kernel/stamp")" != "$(basename "$deb")" ]; then
        rm -rf "$guest/kernel" "$guest/kernel.x"
        mkdir -p "$guest/kernel"
        dpkg-deb -x "$deb" "$guest/kernel.x"
        cp "$guest"/kernel.x/boot/vmlinuz-* "$guest/kernel/vmlinuz"
        cp "$(find "$guest/kernel.x/lib/modules" -name floppy.ko | head -1)" "$guest/kernel/floppy.ko"
        rm -rf "$guest/kernel.x"
        basename "$deb" >"$guest/kernel/stamp"
    fi
}

# Builds the programs for the guest into $static: tolvex, and for the
# tests also the floppy test driver.
build_static() {
    if [ "$demo" = 1 ]; then
        cmake -S "$root" -B "$static" -DTOLVEX_STATIC=ON -DTOLVEX_TESTS=OFF \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        cmake --build "$static" -j"$(nproc)" --target tolvex >/dev/null
    else
        cmake -S "$root" -B "$static" -DTOLVEX_STATIC=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        cmake --build "$static" -j"$(nproc)" --target tolvex floppy_driver >/dev/null
    fi
}

# A dynamically linked program of this machine in the guest's /bin, with the
# libraries it loads at their own paths.
copy_program() {
    local tree=$1 program=$2 lib
    cp "$program" "$tree/bin/"
    for lib in $(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}'); do
        mkdir -p "$tree$(dirname "$lib")"
        cp -L "$lib" "$tree$lib"
    done
}

build_initramfs() {
    local tree=$guest/tree
    rm -rf "$tree"
    mkdir -p "$tree"/{bin,sbin,dev,proc,sys,tmp,root,usr/lib/locale}
    cp /bin/busybox "$tree/bin/busybox"
    local applet
    for applet in sh ash cat cp cmp dd dmesg echo insmod ls mkdir mount poweroff rm setsid \
        sleep stty sync test [ sha256sum od head tr printf cut grep sed true false hexdump; do
        ln -s busybox "$tree/bin/$applet"
    done
    cp "$guest/kernel/floppy.ko" "$tree/floppy.ko"
    cp "$static/tolvex" "$tree/bin/tolvex"
    if [ "$demo" = 0 ]; then
        cp "$static/tests/disk/linux/floppy_driver" "$tree/bin/floppy_driver"
        copy_program "$tree" "$(command -v perl)"
    fi
    [ -d /usr/lib/locale/C.utf8 ] && cp -r /usr/lib/locale/C.utf8 "$tree/usr/lib/locale/"
    cp "$here/init" "$tree/init"
    chmod +x "$tree/init"
    (cd "$tree" && find . | cpio -o -H newc --quiet) | gzip -1 >"$guest/base.cpio.gz.new"
    mv "$guest/base.cpio.gz.new" "$guest/base.cpio.gz"
}

not_ready() {
    echo "guest: $*" | tee "$guest/why" >&2
    exit 0
}

prepare() {
    demo=0
    static=$guest/static
    if [ "${1:-}" = --demo ]; then
        demo=1
        static=$guest/static-demo
    fi
    mkdir -p "$guest"
    exec 9>"$guest/.lock"
    flock 9
    rm -f "$guest/ready" "$guest/why"
    local missing
    missing=$(missing_tools)
    [ -z "$missing" ] || not_ready "missing tools: $missing (scripts/deps.sh installs them)"
    fetch_kernel || not_ready "no kernel package (needs Debian's package lists, or a cached .deb in build/guest)"
    build_static
    build_initramfs
    touch "$guest/ready"
}

run() {
    local floppy="" floppy_b="" readonly=off empty=0 out=/dev/null status=/dev/null monitor="" timeout=240
    local trace=()
    local puts=()
    while [ $# -gt 1 ]; do
        case $1 in
        --floppy) floppy=$2; shift 2 ;;
        --floppy-b) floppy_b=$2; shift 2 ;;
        --readonly) readonly=on; shift ;;
        --empty) empty=1; shift ;;
        --out) out=$2; shift 2 ;;
        --status) status=$2; shift 2 ;;
        --monitor) monitor=$2; shift 2 ;;
        --timeout) timeout=$2; shift 2 ;;
        --put) puts+=("$2"); shift 2 ;;
        --trace) trace=(-trace "enable=fdc_ioport_*" -D "$2"); shift 2 ;;
        *) echo "guest: unknown option $1" >&2; exit 2 ;;
        esac
    done
    [ $# -eq 1 ] || { echo "usage: guest.sh run [options] CASE" >&2; exit 2; }
    [ -e "$guest/ready" ] || { echo "guest: run 'scripts/guest.sh prepare' first" >&2; exit 2; }

    # The case goes in as a second archive after the base one.
    scratch=""
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p "$scratch/case/root"
    cp "$1" "$scratch/case/case.sh"
    local f
    for f in "${puts[@]}"; do
        cp "$f" "$scratch/case/root/"
    done
    (cd "$scratch/case" && find . | cpio -o -H newc --quiet) | gzip -1 >"$scratch/case.cpio.gz"
    cat "$guest/base.cpio.gz" "$scratch/case.cpio.gz" >"$scratch/initrd"

    local drive=()
    if [ "$empty" = 1 ]; then
        drive=(-drive if=floppy,index=0 -global isa-fdc.fallback=144)
    elif [ -n "$floppy" ]; then
        drive=(-drive "if=floppy,index=0,format=raw,file=$floppy,readonly=$readonly")
    fi
    [ -n "$floppy_b" ] && drive+=(-drive "if=floppy,index=1,format=raw,file=$floppy_b")
    local mon=()
    [ -n "$monitor" ] && mon=(-monitor "unix:$monitor,server=on,wait=off")

    timeout --foreground -k 5 "$timeout" qemu-system-x86_64 -machine pc -accel tcg -m 256 \
        -display none -no-reboot -nodefaults \
        -chardev stdio,id=console,signal=off -serial chardev:console \
        -serial "file:$out" -serial "file:$status" -serial null \
        "${mon[@]}" "${drive[@]}" "${trace[@]}" \
        -kernel "$guest/kernel/vmlinuz" -initrd "$scratch/initrd" \
        -append "console=ttyS3 quiet loglevel=1 panic=-1"
}

case ${1:-} in
prepare) shift; prepare "$@" ;;
run) shift; run "$@" ;;
*) echo "usage: scripts/guest.sh prepare [--demo] | run [options] CASE" >&2; exit 2 ;;
esac
