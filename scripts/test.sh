#!/usr/bin/env bash
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# Installs what the build and the tests need, checks the format and the
# names, builds tolvex twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds, with warnings as errors;
# builds a Release build with the tests as a user would, without them, in a
# checkout inside a directory that other users cannot enter; then builds the
# fuzz targets there and runs their corpora.
set -euo pipefail
# Packages as root, then the builds as the clone's owner.
. "$(dirname "$0")/begin.sh" "$@"

jobs=$(nproc)
echo "== format check"
git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' \
    'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h' \
    | xargs -r clang-format --dry-run -Werror
echo "== naming check"
scripts/names.sh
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

# A user's build, from a copy of this checkout inside a directory that other
# users cannot enter, as a home that adduser made (0700): Release (-O3,
# where GCC 12 warns inside libstdc++) with the tests, without warnings as
# errors. It must build and its tests pass there, those that run tolvex as
# another user too (as root; the guest's tests are the plain build's: the
# guest runs its own static build).
echo "== build (release, as a user builds it, in a checkout inside a 0700 directory)"
home=build/home
rm -rf build/release-tests "$home/tolvex"
mkdir -p "$home/tolvex"
chmod 0700 "$home"
git ls-files -z -co --exclude-standard \
    | tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$home/tolvex"
if [ "$(id -u)" -eq 0 ] && setpriv --reuid=nobody --regid=nogroup --clear-groups \
    test -e "$home/tolvex/CMakeLists.txt" 2>/dev/null; then
    echo "test.sh: $home is open to other users; the checkout must be where they cannot reach" >&2
    exit 1
fi
cmake -S "$home/tolvex" -B "$home/release-tests" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$home/release-tests" -j"$jobs"
echo "== tests (release, in $home)"
ctest --test-dir "$home/release-tests" --output-on-failure -j"$jobs" -LE guest

# The fuzz targets, with clang: their corpora and a short fuzzing run each,
# from the same checkout (the command line's target runs as nobody).
echo "== build (fuzz)"
rm -rf build/fuzz
CC=clang CXX=clang++ cmake -S "$home/tolvex" -B "$home/fuzz" -DTOLVEX_FUZZ=ON -DTOLVEX_TESTS=OFF \
    -DTOLVEX_WERROR=ON >/dev/null
cmake --build "$home/fuzz" -j"$jobs"
echo "== tests (fuzz, in $home)"
ctest --test-dir "$home/fuzz" --output-on-failure -j"$jobs"
