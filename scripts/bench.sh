#!/usr/bin/env bash
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# Builds tolvex (build/plain, the optimised build with debug information)
# and runs every benchmark, printing their tables:
#   1. the program's own cost per sector: whole read and write passes of
#      tolvex on a simulated drive that answers at once (TOLVEX_DRIVE_A=sim:),
#      the screen on a pty, every image checked;
#   2. the visiting order on the simulated drive's timing model, one sector
#      a request (as writes go through the Linux driver): every accepted skip
#      setting at host overheads of 0.2, 1, 3 and 10 ms, for the drive's own
#      model (a 1 ms gap after each sector, as on a real track) and with no
#      gap (a sector fills its slot);
#   3. the real driver's software overhead: in the QEMU guest
#      (scripts/guest.sh), whole reads and writes of the disk in drive A: by
#      tolvex (its screen on the serial console, on a pty, and with no
#      terminal) and by dd with the same geometry, bs=512 and bs=5120 (a
#      track side), with and without O_DIRECT, all in one boot; every write
#      onto a zeroed disk, read back and checked;
#   4. reads and writes through the real driver on a real drive's timing:
#      the emulated controller's commands, traced by QEMU in the guest,
#      replayed through the rotation model of benchmark 2, for disks with and
#      without track skew;
#   5. a slow terminal: the gaps between drive requests while the screen's
#      reader pauses for 3 s or takes 2.5 KB/s, on a simulated drive that
#      keeps real time;
#   6. the flux codec: the CPU time to decode one revolution of a SAM track
#      side from flux (goal: at most 5 ms), at speeds off by 10 %, with
#      jitter and drift, and to encode a track for a write.
#   7. the flux drives: whole reads and writes of a disk by tolvex on the
#      Greaseweazle emulator at speeds from -10 % to +10 %, on its virtual
#      clock against the physical limit (goals: a read at most 1.07 times
#      the limit, a write with its read-back at most 2.2 revolutions a track
#      side), what sectors that never read cost a read (goal: an unformatted
#      side at most 5 revolutions), and an SCP flux file made and read.
#   8. resident memory: the peak (VmHWM) of every kind of run, linked
#      dynamically and statically: the simulated drive, the Greaseweazle
#      emulator (with sectors that fail every retry), SCP files of 1 to 50
#      revolutions a side read, and one made (goal: at most 8 MiB, whatever
#      the capture's size); every image checked byte for byte.
#   9. recovery from damaged flux: a corpus of damaged five-revolution SCP
#      captures with known content read by tolvex end to end, each sector
#      scored right, failed or wrong (goal: at least 95 % of the damaged
#      sectors that the flux holds, never a wrong one).
# Benchmarks 3 and 4 are skipped, with the reason, when the guest cannot be
# had (no QEMU, no kernel package). The benchmarks print figures; none of
# them passes or fails on a time.
#
#   scripts/bench.sh [--runs N] [--guest-runs M] [--markdown]
#     N: runs of each pass in benchmark 1 (default 7)
#     M: rounds of benchmark 3 (default 5; the median is shown; 0 skips
#        benchmarks 3 and 4)
#     --markdown: the tables of benchmarks 2, 3 and 4 as Markdown (for the documents)
set -euo pipefail
# Packages as root, then the builds as the clone's owner.
. "$(dirname "$0")/begin.sh" "$@"

runs=7
guest_runs=5
markdown=()
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) runs=$2; shift 2 ;;
    --guest-runs) guest_runs=$2; shift 2 ;;
    --markdown) markdown=(--markdown); shift ;;
    *) echo "usage: scripts/bench.sh [--runs N] [--guest-runs M] [--markdown]" >&2; exit 2 ;;
    esac
done

cmake -S . -B build/plain >/dev/null
cmake --build build/plain -j"$(nproc)" --target tolvex order_bench run_bench trace_replay \
    screen_bench >/dev/null

echo "== machine"
echo "date:   $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "kernel: $(uname -r)"
lscpu | sed -n 's/^\(Model name\|CPU(s)\|Thread(s) per core\|CPU max MHz\):\s*/\1: /p'
echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo

echo "== 1. the program's own cost per sector"
build/plain/bench/run_bench build/plain/tolvex --runs "$runs"
echo
# The same program linked statically (as for the QEMU guest): the shared
# C++ library's pages are most of the resident memory above.
echo "== 1b. the same, tolvex linked statically"
cmake -S . -B build/static -DTOLVEX_STATIC=ON -DTOLVEX_TESTS=OFF >/dev/null
cmake --build build/static -j"$(nproc)" --target tolvex >/dev/null
build/plain/bench/run_bench build/static/tolvex --runs "$runs"
echo

echo "== 2a. visiting order, one sector a request, the simulated drive's model (a 1 ms gap after each sector)"
build/plain/bench/order_bench "${markdown[@]}"
echo
echo "== 2b. visiting order, one sector a request, with no gap (a sector fills its slot)"
build/plain/bench/order_bench --gap-ms 0 "${markdown[@]}"
echo

# The guest, prepared once for benchmarks 3 and 4; false, with the reason
# printed, when they are not to run (--guest-runs 0) or it cannot be had.
guest_ready() {
    if [ "$guest_runs" -le 0 ]; then
        echo "skipped: --guest-runs 0"
        return 1
    fi
    if [ -z "${guest_prepared:-}" ]; then
        scripts/guest.sh prepare >/dev/null 2>&1 || true
        cmake --build build/guest/static -j"$(nproc)" --target guest_bench >/dev/null 2>&1 || true
        guest_prepared=1
    fi
    if [ ! -e build/guest/ready ] || [ ! -x build/guest/static/bench/guest_bench ]; then
        echo "skipped: $(cat build/guest/why 2>/dev/null || echo 'scripts/guest.sh prepare failed')"
        return 1
    fi
}

# A fresh work directory WORK for a run in the guest: the image to write
# (source.dsk, random bytes), the disk in drive A: (disk.dsk, the same
# bytes) and the helper the guest runs (guest_bench).
guest_work() {
    local work=$1
    rm -rf "$work"
    mkdir -p "$work"
    head -c 819200 /dev/urandom >"$work/source.dsk"
    cp "$work/source.dsk" "$work/disk.dsk"
    cp build/guest/static/bench/guest_bench "$work/guest_bench"
}

# WORK CHECK...: true when the guest's run in WORK ended with status 0 and
# the command CHECK finds its output; otherwise false, with the status and
# where the guest's console is.
guest_ended_well() {
    local work=$1
    shift
    [ "$(head -1 "$work/status" 2>/dev/null)" = "exit 0" ] && "$@" && return 0
    echo "the guest's run failed ($(head -1 "$work/status" 2>/dev/null || echo 'no status')); its console: $work/serial.txt"
    return 1
}

echo "== 3. the real driver in the QEMU guest (QEMU's floppy controller: no rotation, so software overhead only)"
guest_bench() {
    guest_ready || return 0
    local work=build/guest/bench
    guest_work "$work"
    { echo "RUNS=$guest_runs"; cat bench/guest_case.sh; } >"$work/case.sh"
    echo "guest:  Debian kernel $(cat build/guest/kernel/stamp), $(qemu-system-x86_64 --version | head -1), TCG, 1 CPU"
    scripts/guest.sh run --floppy "$work/disk.dsk" --put "$work/guest_bench" --put "$work/source.dsk" \
        --out "$work/log" --status "$work/status" --timeout $((120 + 180 * guest_runs)) \
        "$work/case.sh" </dev/null >"$work/serial.txt" 2>&1 || true
    guest_ended_well "$work" test -s "$work/log" || return 0
    cmp -s "$work/disk.dsk" "$work/source.dsk" || echo "WRONG: the disk in A: differs from the image written onto it"
    echo "whole disk (1,600 sectors), $guest_runs rounds in one boot, median wall time; guest CPU = user + system"
    awk -v markdown="${#markdown[@]}" -f bench/guest_table.awk "$work/log"
}
guest_bench
echo

echo "== 4. reads and writes through the real driver on a real drive's timing (QEMU's controller commands replayed on the rotation model)"
trace_bench() {
    guest_ready || return 0
    local work=build/guest/trace
    guest_work "$work"
    scripts/guest.sh run --floppy "$work/disk.dsk" --put "$work/guest_bench" --put "$work/source.dsk" \
        --trace "$work/trace.log" --out "$work/out" --status "$work/status" --timeout 600 \
        bench/trace_case.sh </dev/null >"$work/serial.txt" 2>&1 || true
    guest_ended_well "$work" grep -q '^===$' "$work/out" || return 0
    # The runs' labels, then each run's outcome.
    local labels=()
    mapfile -t labels < <(sed '/^===$/,$d' "$work/out")
    sed '1,/^===$/d' "$work/out" | grep -v ' exit 0$' | sed 's/^/WRONG: /' || true
    echo "QEMU's trace of the floppy controller's ports in one boot, replayed; the images read and the disks written checked"
    build/plain/bench/trace_replay "${markdown[@]}" "$work/trace.log" "${labels[@]}"
}
trace_bench
echo

echo "== 5. a slow terminal: the gaps between drive requests"
build/plain/bench/screen_bench build/plain/tolvex

echo
echo "== 6. the flux codec, one revolution (median of 51 runs)"
cmake --build build/plain -j"$(nproc)" --target flux_bench >/dev/null
build/plain/bench/flux_bench

echo
echo "== 7. the flux drives, on the Greaseweazle emulator's clock"
cmake --build build/plain -j"$(nproc)" --target flux_drive_bench >/dev/null
build/plain/bench/flux_drive_bench build/plain/tolvex

echo
echo "== 8. resident memory, every kind of run (peak VmHWM)"
cmake --build build/plain -j"$(nproc)" --target memory_bench >/dev/null
echo "linked dynamically:"
build/plain/bench/memory_bench build/plain/tolvex
echo
echo "linked statically:"
build/plain/bench/memory_bench build/static/tolvex

echo
echo "== 9. recovery from damaged flux: damaged captures read by tolvex, every sector scored"
cmake --build build/plain -j"$(nproc)" --target recover_bench >/dev/null
build/plain/bench/recover_bench build/plain/tolvex
