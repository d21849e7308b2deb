#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root and runs the
# installed program's short help.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/tolvex_*.deb)
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || { echo "Depends names no libc6"; exit 1; }
dpkg-deb -f "$deb" Description | tr -s '\n ' '  ' | grep -q 'floppy module' || { echo "Description does not name the floppy module"; exit 1; }
# A summary line, then the long description, every line of it behind one
# space (two would make it verbatim text) and the summary not said twice.
desc=$(dpkg-deb -f "$deb" Description)
summary=$(head -1 <<<"$desc")
tail -n +2 <<<"$desc" | grep -qv '^ [^ ]' && { echo "badly formed Description:"; echo "$desc"; exit 1; }
tail -n +2 <<<"$desc" | grep -qF "$summary" && { echo "Description repeats its summary:"; echo "$desc"; exit 1; }
files=$(dpkg-deb -c "$deb" | awk '$NF !~ /\/$/ {print $NF}' | sort | tr "\n" " ")
[ "$files" = "./usr/bin/tolvex ./usr/share/man/man1/tolvex.1.gz " ] || { echo "the package holds more than tolvex and its manual page: $files"; exit 1; }
dpkg -x "$deb" "$scratch/root"
test -f "$scratch/root/usr/share/man/man1/tolvex.1.gz" || { echo "no manual page"; exit 1; }
status=0
"$scratch/root/usr/bin/tolvex" </dev/null >"$scratch/out" 2>&1 || status=$?
out=$(cat "$scratch/out")
echo "$out"
[ "$status" -eq 0 ] || { echo "exit status $status"; exit 1; }
grep -q '^Usage: tolvex \[commands\] \[SOURCE DESTINATION\] \[commands\]' <<<"$out"
