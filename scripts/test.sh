#!/usr/bin/env bash
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# Installs what the build and the tests need, checks the format, builds
# tolvex twice (plain, and with AddressSanitizer and UndefinedBehavior-
# Sanitizer) and runs every test in both builds, with warnings as errors;
# builds a Release build with the tests as a user would, without them; then
# builds the fuzz targets and runs their corpora.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/owner.sh"
"$root/scripts/deps.sh" test
continue_as_owner "$root" "$root/scripts/test.sh" "$@"
cd "$root"

jobs=$(nproc)
echo "== format check"
git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' \
    'fuzz/*.cpp' 'fuzz/*.h' \
    | xargs -r clang-format --dry-run -Werror
echo "== copyright lines"
scripts/copyright.sh --check

for variant in plain asan; do
    dir=build/$variant
    sanitize=OFF
    [ "$variant" = asan ] && sanitize=ON
    echo "== build ($variant)"
    cmake -S . -B "$dir" -DTOLVEX_SANITIZE=$sanitize -DTOLVEX_WERROR=ON >/dev/null
    cmake --build "$dir" -j"$jobs"
    echo "== tests ($variant)"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
done

# A user's build: Release (-O3, where GCC 12 warns inside libstdc++) with
# the tests, without warnings as errors. It must build, and its tests pass
# (the guest's are the plain build's: the guest runs its own static build).
echo "== build (release, as a user builds it)"
cmake -S . -B build/release-tests -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release-tests -j"$jobs"
echo "== tests (release)"
ctest --test-dir build/release-tests --output-on-failure -j"$jobs" -LE guest

# The fuzz targets, with clang: their corpora and a short fuzzing run each.
echo "== build (fuzz)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DTOLVEX_FUZZ=ON -DTOLVEX_TESTS=OFF -DTOLVEX_WERROR=ON >/dev/null
cmake --build build/fuzz -j"$jobs"
echo "== tests (fuzz)"
ctest --test-dir build/fuzz --output-on-failure -j"$jobs"
