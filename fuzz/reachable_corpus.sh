#!/usr/bin/env bash
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# Runs a fuzz target that gives up root for the user nobody (fuzz_cmdline)
# on copies of its corpus directories in a scratch directory that user can
# reach, wherever the checkout is (homes are often 0700); new inputs found
# in the first directory, and the artifacts of -artifact_prefix=DIR/, are
# copied back afterwards.
#
#   fuzz/reachable_corpus.sh FUZZER [OPTION...] DIR...
set -euo pipefail
fuzzer=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
args=()
dirs=()
artifacts=""
mkdir -m 777 "$scratch/artifacts"
for arg in "$@"; do
    if [ "${arg#-artifact_prefix=}" != "$arg" ]; then
        artifacts=${arg#-artifact_prefix=}
        args+=("-artifact_prefix=$scratch/artifacts/")
    elif [ -d "$arg" ]; then
        copy="$scratch/${#dirs[@]}"
        mkdir "$copy"
        cp -R "$arg/." "$copy/"
        chmod -R a+rwX "$copy"
        dirs+=("$arg")
        args+=("$copy")
    else
        args+=("$arg")
    fi
done
status=0
"$fuzzer" "${args[@]}" || status=$?
if [ "${#dirs[@]}" -gt 0 ]; then
    cp -Rn "$scratch/0/." "${dirs[0]}/" 2>/dev/null || true
fi
if [ -n "$artifacts" ]; then
    cp -R "$scratch/artifacts/." "$artifacts" 2>/dev/null || true
fi
exit "$status"
