#!/usr/bin/env bash
# Builds tolvex and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/plain >/dev/null
cmake --build build/plain -j"$(nproc)" >/dev/null
exec build/plain/tolvex "$@"
