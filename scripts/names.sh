#!/usr/bin/env bash
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# The naming check: clang-tidy's readability-identifier-naming and
# readability-inconsistent-declaration-parameter-name, set up in .clang-tidy
# as docs/architecture.md ("Names") states the rule, over the program's own
# sources (src, tests, bench and fuzz), one file per core at a time. Lists
# every lapse and fails if there is one.
#
#   scripts/names.sh              the whole tree
#   scripts/names.sh PATH...      only the sources under these paths (a
#                                 .cpp file with its own header)
#
# The compile commands come from build/names, configured here with clang so
# that the fuzz targets are among them (nothing is built).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

dir=build/names
if [ ! -f "$dir/compile_commands.json" ] || [ CMakeLists.txt -nt "$dir/compile_commands.json" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$dir" -DTOLVEX_FUZZ=ON -DTOLVEX_TESTS=ON \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi

# The translation units: the listed paths' .cpp files, or all of the tree's.
paths=("$@")
[ ${#paths[@]} -eq 0 ] && paths=(src tests bench fuzz)
mapfile -t units < <(git ls-files -co --exclude-standard -- "${paths[@]/%//*.cpp}" "${paths[@]}" \
    | grep -E '\.cpp$' | sort -u)
[ ${#units[@]} -gt 0 ] || { echo "names.sh: no sources under ${paths[*]}" >&2; exit 2; }
regex="^$root/($(printf '%s\n' "${units[@]}" | sed 's/[.]/[.]/g' | paste -sd'|'))\$"
# The headers checked: those under the given paths (a file's own header with
# it), or every one of the tree's (.clang-tidy's HeaderFilterRegex).
filter=()
if [ $# -gt 0 ]; then
    filter=(-header-filter="^$root/($(printf '%s\n' "$@" | sed -E 's#/$##; s/[.](cpp|h)$//; s/[.]/[.]/g' | paste -sd'|'))")
fi

# run-clang-tidy exits non-zero when a file has a lapse (every lapse is an
# error, .clang-tidy's WarningsAsErrors); the lapses are listed once each.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
run-clang-tidy-14 -quiet -p "$dir" -j "$(nproc)" "${filter[@]}" "$regex" >"$out" 2>&1 || status=$?
sed -E 's/\x1b\[[0-9;]*m//g' "$out" \
    | grep -E '^/.*: (error|warning): .*\[readability-' \
    | sed -E "s#^$root/##; s/ \[readability-[^]]*\]$//; s/: (error|warning): /: /" \
    | sort -u >"$out.lapses" || true
if [ -s "$out.lapses" ]; then
    cat "$out.lapses"
    echo "names.sh: $(wc -l <"$out.lapses") names break the rule of docs/architecture.md (Names)" >&2
    rm -f "$out.lapses"
    exit 1
fi
rm -f "$out.lapses"
if [ "$status" -ne 0 ]; then
    # No lapse, yet clang-tidy failed: a file that does not compile for it.
    sed -E 's/\x1b\[[0-9;]*m//g' "$out" | grep -E 'error:' | sort -u >&2 || true
    echo "names.sh: clang-tidy failed" >&2
    exit 1
fi
echo "names.sh: ${#units[@]} files follow the naming rule"
