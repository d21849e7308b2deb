#!/usr/bin/env bash
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# Builds tolvex and shows it at work.
#
#   scripts/demo.sh           a real copy through a real floppy driver, for a
#                             machine without a floppy drive: a QEMU guest
#                             with Debian's kernel and its floppy driver, a
#                             sample SAM disk in drive A: and a blank disk in
#                             drive B:. tolvex reads A: into an image file and
#                             writes that image onto B:, on your terminal
#                             (80x24 or larger).
#   scripts/demo.sh --sim     the screens and prompts on this machine, with
#                             a simulated drive in A: (TOLVEX_DRIVE_A=sim:FILE):
#                             a read of a disk with a few bad sectors that
#                             asks for the disk first, then a write of the
#                             image onto a write-protected disk. No QEMU.
#   scripts/demo.sh ARGS...   builds tolvex and runs it with ARGS on this
#                             machine, from the directory you are in (for
#                             example: a: disk.dsk).
#
# It installs only what it needs: the build tools, and QEMU for the guest.
# The terminal's size is checked first, before anything slow: tolvex needs
# 80 columns and shows its screen whole from 24 rows on.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/owner.sh"

# The demo's own lines, wrapped between words to the terminal (at most 79
# columns, as the screens of tolvex): say to standard output, complain to
# standard error.
rows=25
cols=80
say() {
    local width=$((cols < 80 ? cols - 1 : 79))
    printf '%s\n' "$*" | fold -s -w "$width" | sed 's/ *$//'
}
complain() {
    say "$@" >&2
}

# The terminal's size, for the screens (the guest's console is given the
# same size). The two demos show screens and wait for keys: without a
# terminal they cannot run, and say so before anything slow.
if [ $# -eq 0 ] || [ "$1" = --sim ]; then
    if ! [ -t 0 ] || ! [ -t 1 ]; then
        complain "scripts/demo.sh ${1:-}${1:+ }shows tolvex's screens and waits for your keys:" \
            "run it in a terminal (80x24 or larger), with standard input and output on it."
        exit 1
    fi
    read -r rows cols < <(stty size)
    if [ "$rows" -lt 24 ] || [ "$cols" -lt 80 ]; then
        complain "The demo needs a terminal of 80x24 or more (this one is ${cols}x${rows})."
        exit 1
    fi
fi

# tolvex alone, without the tests, in build/demo. The build runs as the
# clone's owner (scripts/owner.sh); tolvex itself as you ran this script:
# as root, for a drive only root may open.
build_tolvex() {
    "$root/scripts/deps.sh" build
    as_owner "$root" cmake -S "$root" -B "$root/build/demo" -DTOLVEX_TESTS=OFF >/dev/null
    as_owner "$root" cmake --build "$root/build/demo" -j"$(nproc)" --target tolvex >/dev/null
}

if [ "${1:-}" = "--sim" ]; then
    "$root/scripts/deps.sh" build
    continue_as_owner "$root" "$root/scripts/demo.sh" --sim
    build_tolvex
    cd "$root"
    sim=build/demo-sim
    rm -rf "$sim"
    mkdir -p "$sim"
    cat >"$sim/read.conf" <<'CONF'
nodisk 2                      # the first two requests find no disk
fault 3 0 6 0x0400 ...        # sectors that never read
fault 9 1 2 0x1000 ...
fault 22 1 5 0x0400 ...
fault 8 0 1 0x1000 0x1000 ok  # one that reads on its third try
CONF
    cat >"$sim/write.conf" <<'CONF'
protected 2                   # write-protected for the first two writes
save disk.dsk                 # the disk as the pass leaves it
CONF
    tolvex=$root/build/demo/tolvex
    say "tolvex on a simulated drive in A: (see $sim/read.conf)."
    say "First: tolvex a: game.dsk. It asks for the disk twice: press a key each time."
    say "Press Enter to start."
    read -r _
    # Status 2: the copy went through, with the sectors this disk never gives.
    status=0
    (cd "$sim" && TOLVEX_DRIVE_A=sim:read.conf "$tolvex" a: game.dsk) || status=$?
    [ "$status" -eq 0 ] || [ "$status" -eq 2 ] || exit "$status"
    echo
    say "Now: tolvex game.dsk a:, onto a write-protected disk: press a key at each prompt."
    say "Press Enter to start."
    read -r _
    (cd "$sim" && TOLVEX_DRIVE_A=sim:write.conf "$tolvex" game.dsk a:) || exit $?
    echo
    cmp -s "$sim/game.dsk" "$sim/disk.dsk" &&
        say "The simulated disk ($sim/disk.dsk) now holds exactly the bytes of $sim/game.dsk."
    exit 0
fi
if [ $# -gt 0 ]; then
    build_tolvex
    exec "$root/build/demo/tolvex" "$@"
fi

"$root/scripts/deps.sh" demo
continue_as_owner "$root" "$root/scripts/demo.sh"
cd "$root"

say "Preparing the QEMU guest (the first time, this fetches Debian's kernel package)..."
scripts/guest.sh prepare --demo
if [ ! -e build/guest/ready ]; then
    complain "The demo needs the QEMU guest: $(cat build/guest/why 2>/dev/null)"
    exit 1
fi

demo=build/guest/demo
mkdir -p "$demo"
# A sample disk: every sector names its track, side and sector.
awk 'BEGIN {
    for (t = 0; t < 80; t++) for (h = 0; h < 2; h++) for (s = 1; s <= 10; s++) {
        line = sprintf("SAM Coupe sample disk, track %02d side %d sector %02d.  ", t, h, s)
        sector = ""
        while (length(sector) < 512) sector = sector line
        printf "%s", substr(sector, 1, 512)
    }
}' >"$demo/sample.dsk"
head -c 819200 /dev/zero >"$demo/blank.dsk"
rm -f "$demo/status"

{
    echo "stty rows $rows cols $cols"
    cat <<'CASE'
load_floppy
clear
echo "A QEMU guest: Debian's kernel and floppy driver, QEMU's PC floppy controller."
echo "Drive A: holds a sample SAM Coupe disk, drive B: a blank disk."
echo
echo "First: tolvex a: copy.dsk  (the disk in A: into an image file)"
echo "Press Enter to start (Ctrl-C ends the demo)."
read -r _
tolvex a: copy.dsk || exit $?
echo
echo "Now: tolvex copy.dsk b:  (the image onto the blank disk in B:)"
echo "Press Enter to start."
read -r _
tolvex copy.dsk b: || exit $?
echo
echo "Done. Press Enter to end the guest."
read -r _
CASE
} >"$demo/case.sh"

scripts/guest.sh run --floppy "$demo/sample.dsk" --floppy-b "$demo/blank.dsk" \
    --status "$demo/status" "$demo/case.sh" || true
stty sane 2>/dev/null || true
echo
# The guest's first line: "exit N", N the case's status (130: Ctrl-C).
status=$(head -1 "$demo/status" 2>/dev/null || true)
case $status in
"exit 0")
    if cmp -s "$demo/sample.dsk" "$demo/blank.dsk"; then
        say "The disk in B: now holds exactly the bytes of the sample disk in A: ($demo/blank.dsk)."
    else
        complain "The disk in B: ($demo/blank.dsk) differs from the sample disk in A: ($demo/sample.dsk)."
        exit 1
    fi
    ;;
"exit 130")
    say "The demo was stopped with Ctrl-C."
    exit 130
    ;;
"exit "*)
    complain "tolvex stopped in the guest with exit status ${status#exit } (its message is above)."
    exit 1
    ;;
*)
    complain "The guest ended without a word from its run (killed, or out of time)."
    exit 1
    ;;
esac
