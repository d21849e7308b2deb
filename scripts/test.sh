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
