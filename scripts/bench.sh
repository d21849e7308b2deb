#!/usr/bin/env bash
# Builds tolvex (build/plain, the optimised build with debug information)
# and runs every benchmark, printing their tables:
#   1. the program's own cost per sector: whole read and write passes of
#      tolvex-sim on a drive that answers at once, the screen on a pty;
#   2. the visiting order on the simulated drive's timing model: every
#      accepted skip setting at host overheads of 0.2, 1, 3 and 10 ms, for
#      the drive's own model (a sector fills its slot) and with a 1 ms gap
#      after each sector, as on a real track.
# The benchmarks print figures; none of them passes or fails on a time.
#
#   scripts/bench.sh [--runs N] [--markdown]
#     N: runs of each pass in benchmark 1 (default 7; the median is shown)
#     --markdown: benchmark 2's tables as Markdown (for README.md)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=7
markdown=()
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) runs=$2; shift 2 ;;
    --markdown) markdown=(--markdown); shift ;;
    *) echo "usage: scripts/bench.sh [--runs N] [--markdown]" >&2; exit 2 ;;
    esac
done

scripts/deps.sh
cmake -S . -B build/plain >/dev/null
cmake --build build/plain -j"$(nproc)" --target tolvex-sim order_bench run_bench >/dev/null

echo "== machine"
echo "date:   $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "kernel: $(uname -r)"
lscpu | sed -n 's/^\(Model name\|CPU(s)\|Thread(s) per core\|CPU max MHz\):\s*/\1: /p'
echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo

echo "== 1. the program's own cost per sector"
build/plain/bench/run_bench build/plain/tolvex-sim --runs "$runs"
echo
# The same program linked statically (as for the QEMU guest): the shared
# C++ library's pages are most of the resident memory above.
echo "== 1b. the same, tolvex-sim linked statically"
cmake -S . -B build/static -DTOLVEX_STATIC=ON -DTOLVEX_TESTS=OFF >/dev/null
cmake --build build/static -j"$(nproc)" --target tolvex-sim >/dev/null
build/plain/bench/run_bench build/static/tolvex-sim --runs "$runs"
echo

echo "== 2a. visiting order, the simulated drive's model (a sector fills its slot)"
build/plain/bench/order_bench "${markdown[@]}"
echo
echo "== 2b. visiting order, with a 1 ms gap after each sector"
build/plain/bench/order_bench --gap-ms 1 "${markdown[@]}"
echo

echo "== 3. the real driver in the QEMU guest: not run here (needs the floppy layer's guest)"
