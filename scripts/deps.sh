#!/usr/bin/env bash
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# Installs the Debian packages that a task of tolvex needs, when run as
# root; otherwise prints the line that installs them and fails.
#
#   scripts/deps.sh build   building tolvex (scripts/demo.sh ARGS...)
#   scripts/deps.sh demo    the build and the QEMU guest (scripts/demo.sh)
#   scripts/deps.sh [test]  everything the tests, benchmarks and fuzzers use
set -euo pipefail

BUILD=(
    build-essential cmake              # the build
    zlib1g-dev                         # zlib: gzip-compressed image files, the sector map's CRC-32
)
GUEST=(
    qemu-system-x86 busybox-static cpio  # the QEMU guest with the kernel's floppy driver (scripts/guest.sh)
)
TEST=(
    pkg-config                         # finds libvterm
    git clang-format                   # the format check of scripts/test.sh
    clang-tidy-14                      # the naming check (scripts/names.sh)
    libgtest-dev                       # unit and end-to-end tests
    libvterm-dev                       # the terminal emulator the end-to-end tests read the screen with
    clang libclang-rt-14-dev           # the libFuzzer targets (scripts/fuzz.sh, the fuzz build of test.sh)
    valgrind                           # callgrind, to count where the program's time goes (docs/performance.md)
    strace                             # the faults the end-to-end fault table injects into system calls
    groff-base                         # the manual page check
    file                               # CPack reads the program's type with it to list the .deb's library dependencies
    stress-ng                          # the CPU hog of scripts/load-test.sh
)

case ${1:-test} in
build) PACKAGES=("${BUILD[@]}") ;;
demo) PACKAGES=("${BUILD[@]}" "${GUEST[@]}") ;;
test) PACKAGES=("${BUILD[@]}" "${GUEST[@]}" "${TEST[@]}") ;;
*) echo "usage: scripts/deps.sh [build|demo|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    install="apt-get update && apt-get install -y ${missing[*]}"
    echo "tolvex needs these Debian packages; install them with:" >&2
    # A minimal Debian has no sudo: there su asks for root's password.
    if command -v sudo >/dev/null 2>&1; then
        echo "  sudo sh -c '$install'" >&2
    else
        echo "  su -c '$install'" >&2
    fi
    echo "or run the script again as root, which installs them itself." >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
