#!/usr/bin/env bash
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) in build/fuzz and fuzzes each of them for a number of
# executions, all at once; prints a table of the executions, the time
# and the outcome. Inputs found go to build/fuzz/fuzz/found/<target>;
# crashes to build/fuzz/fuzz/crash/<target>/. With --merge, the inputs found
# that add coverage are minimised into the corpus in fuzz/corpus/<target>
# (kept small: it runs as a regression test in CI).
#
#   scripts/fuzz.sh [--runs N] [--merge] [target...]
#     targets: cmdline writer screen image keys scp mfm gwstream (default: all)
#     N: executions per target (default 1000000)
set -euo pipefail
# Packages as root, then the builds as the clone's owner.
. "$(dirname "$0")/begin.sh" "$@"

runs=1000000
merge=0
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) runs=$2; shift 2 ;;
    --merge) merge=1; shift ;;
    cmdline | writer | screen | image | keys | scp | mfm | gwstream) targets+=("$1"); shift ;;
    *) echo "usage: scripts/fuzz.sh [--runs N] [--merge] [cmdline|writer|screen|image|keys|scp|mfm|gwstream...]" >&2; exit 2 ;;
    esac
done
[ ${#targets[@]} -eq 0 ] && targets=(cmdline writer screen image keys scp mfm gwstream)

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DTOLVEX_FUZZ=ON -DTOLVEX_TESTS=OFF >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

out=$PWD/build/fuzz/fuzz
mkdir -p "$out/crash" "$out/logs"
pids=()
for t in "${targets[@]}"; do
    mkdir -p "$out/found/$t" "$out/crash/$t"
    # The image target's inputs choose a file's size and pattern, or the
    # damage done to an image. The corpora go through copies that the user
    # nobody can reach (the command line's target gives up root for it),
    # wherever the checkout is.
    fuzz/reachable_corpus.sh "$out/fuzz_$t" -runs="$runs" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$out/crash/$t/" "$out/found/$t" "$PWD/fuzz/corpus/$t" \
        >"$out/logs/$t.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
    wait "${pids[$i]}" || status=1
done

printf '%-8s %12s %8s %10s %8s  %s\n' target executions seconds exec/s corpus outcome
for t in "${targets[@]}"; do
    log=$out/logs/$t.log
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    s=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
    c=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' "$log" | tail -1)
    if grep -q '^Done [0-9]* runs' "$log"; then outcome=clean; else outcome="FAULT, see $log"; fi
    rate=$([ -n "$s" ] && [ "$s" -gt 0 ] && echo $((n / s)) || echo -)
    printf '%-8s %12s %8s %10s %8s  %s\n' "$t" "${n:--}" "${s:--}" "$rate" "${c:--}" "$outcome"
done

if [ $merge -eq 1 ]; then
    for t in "${targets[@]}"; do
        fuzz/reachable_corpus.sh "$out/fuzz_$t" -merge=1 "$PWD/fuzz/corpus/$t" "$out/found/$t" >/dev/null 2>&1
        echo "corpus $t: $(ls "$PWD/fuzz/corpus/$t" | wc -l) inputs"
    done
fi
exit $status
