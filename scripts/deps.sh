#!/usr/bin/env bash
# Installs the Debian packages that building and testing tolvex need, when
# run as root; otherwise prints the apt-get line and fails.
set -euo pipefail

PACKAGES=(
    build-essential cmake pkg-config   # the build
    clang-format                       # the format check
    libgtest-dev                       # unit and end-to-end tests
    libvterm-dev                       # the terminal emulator the end-to-end tests read the screen with
    clang libclang-rt-14-dev           # the libFuzzer targets (scripts/fuzz.sh, the fuzz build of test.sh)
    valgrind                           # callgrind, to count where the program's time goes (docs/performance.md)
    strace                             # the faults the end-to-end fault table injects into system calls
    groff-base                         # the manual page check
    file                               # CPack reads the program's type with it to list the .deb's library dependencies
    qemu-system-x86 busybox-static cpio  # the QEMU guest with the kernel's floppy driver (scripts/guest.sh)
)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "tolvex needs these Debian packages to build and test; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
