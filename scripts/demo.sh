#!/usr/bin/env bash
# Builds tolvex and shows it at work.
#
#   scripts/demo.sh           a real copy through a real floppy driver, for a
#                             machine without a floppy drive: a QEMU guest
#                             with Debian's kernel and its floppy driver, a
#                             sample SAM disk in drive A: and a blank disk in
#                             drive B:. tolvex reads A: into an image file and
#                             writes that image onto B:, on your terminal.
#   scripts/demo.sh --sim     the screens and prompts on this machine, with
#                             a simulated drive in A: (TOLVEX_DRIVE_A=sim:FILE):
#                             a read of a disk with a few bad sectors that
#                             asks for the disk first, then a write of the
#                             image onto a write-protected disk. No QEMU.
#   scripts/demo.sh ARGS...   builds tolvex and runs it with ARGS on this
#                             machine (for example: a: disk.dsk).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/plain >/dev/null
cmake --build build/plain -j"$(nproc)" >/dev/null
if [ "${1:-}" = "--sim" ]; then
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
    tolvex=$PWD/build/plain/tolvex
    echo "tolvex on a simulated drive in A: (see $sim/read.conf)."
    echo "First: tolvex a: game.dsk. It asks for the disk twice: press a key each time."
    echo "Press Enter to start."
    read -r _
    # Status 2: the copy went through, with the sectors this disk never gives.
    status=0
    (cd "$sim" && TOLVEX_DRIVE_A=sim:read.conf "$tolvex" a: game.dsk) || status=$?
    [ "$status" -eq 0 ] || [ "$status" -eq 2 ] || exit "$status"
    echo
    echo "Now: tolvex game.dsk a:, onto a write-protected disk: press a key at each prompt."
    echo "Press Enter to start."
    read -r _
    (cd "$sim" && TOLVEX_DRIVE_A=sim:write.conf "$tolvex" game.dsk a:) || exit $?
    echo
    cmp -s "$sim/game.dsk" "$sim/disk.dsk" &&
        echo "The simulated disk ($sim/disk.dsk) now holds exactly the bytes of $sim/game.dsk."
    exit 0
fi
if [ $# -gt 0 ]; then
    exec build/plain/tolvex "$@"
fi

echo "Preparing the QEMU guest (the first time, this fetches Debian's kernel package)..."
scripts/guest.sh prepare
if [ ! -e build/guest/ready ]; then
    echo "The demo needs the QEMU guest: $(cat build/guest/why 2>/dev/null)" >&2
    exit 1
fi
if [ -t 1 ]; then
    read -r rows cols < <(stty size)
    if [ "$rows" -lt 25 ] || [ "$cols" -lt 80 ]; then
        echo "The demo needs a terminal of at least 80 columns and 25 rows (this one is ${cols}x${rows})." >&2
        exit 1
    fi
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

cat >"$demo/case.sh" <<'CASE'
load_floppy
clear
echo "A QEMU guest: Debian's kernel and floppy driver, QEMU's PC floppy controller."
echo "Drive A: holds a sample SAM Coupe disk, drive B: a blank disk."
echo
echo "First: tolvex a: copy.dsk  (the disk in A: into an image file)"
echo "Press Enter to start."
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

scripts/guest.sh run --floppy "$demo/sample.dsk" --floppy-b "$demo/blank.dsk" \
    --status "$demo/status" "$demo/case.sh"
stty sane 2>/dev/null || true
echo
if cmp -s "$demo/sample.dsk" "$demo/blank.dsk"; then
    echo "The disk in B: now holds exactly the bytes of the sample disk in A: ($demo/blank.dsk)."
else
    echo "The disk in B: ($demo/blank.dsk) differs from the sample disk; the guest said: $(head -1 "$demo/status" 2>/dev/null)"
    exit 1
fi
