#!/usr/bin/env bash
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# Runs the whole of scripts/test.sh (the guests' tests too) COUNT times in a
# row (5 unless told) while stress-ng keeps every core busy, as a loaded CI
# machine is: the tests wait for conditions, never for a fixed time, and
# must pass so. Stops at the first run that fails. Prints each run's result
# and time; each run's output is in build/load-test-N.log.
#
#   scripts/load-test.sh [COUNT]
set -euo pipefail
count=${1:-5}
case $count in
'' | *[!0-9]* | 0) echo "usage: scripts/load-test.sh [COUNT]" >&2; exit 2 ;;
esac
# Packages as root, then the runs as the clone's owner.
. "$(dirname "$0")/begin.sh" "$@"

# A CPU hog on every core, from before the first run until the script ends,
# however it ends.
# A run goes in the background, so that a signal is taken at once (bash
# runs its traps only between commands) and ends the run with the hog.
stress-ng --cpu 0 --quiet &
hog=$!
tests=""
stop() {
    [ -z "$tests" ] || kill "$tests" 2>/dev/null || true
    kill "$hog" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p build
echo "== scripts/test.sh $count times, with stress-ng --cpu 0 on $(nproc) cores"
for ((run = 1; run <= count; run++)); do
    log=build/load-test-$run.log
    start=$SECONDS
    scripts/test.sh >"$log" 2>&1 &
    tests=$!
    if wait "$tests"; then
        echo "run $run of $count: passed in $((SECONDS - start)) s"
    else
        status=$?
        echo "run $run of $count: FAILED (status $status) after $((SECONDS - start)) s; the end of $log:"
        tail -n 60 "$log"
        exit 1
    fi
    tests=""
done
echo "== all $count runs passed under load"
