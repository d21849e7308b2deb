#!/usr/bin/env bash
# Installs what the build and the tests need, builds tolvex twice (plain, and
# with AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test
# in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

jobs=$(nproc)
echo "== format check"
git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' \
    'fuzz/*.cpp' 'fuzz/*.h' \
    | xargs -r clang-format --dry-run -Werror

for variant in plain asan; do
    dir=build/$variant
    sanitize=OFF
    [ "$variant" = asan ] && sanitize=ON
    echo "== build ($variant)"
    cmake -S . -B "$dir" -DTOLVEX_SANITIZE=$sanitize >/dev/null
    cmake --build "$dir" -j"$jobs"
    echo "== tests ($variant)"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
done

# The fuzz targets, with clang: their corpora and a short fuzzing run each.
echo "== build (fuzz)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DTOLVEX_FUZZ=ON -DTOLVEX_TESTS=OFF >/dev/null
cmake --build build/fuzz -j"$jobs"
echo "== tests (fuzz)"
ctest --test-dir build/fuzz --output-on-failure -j"$jobs"
