#!/usr/bin/env bash
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# Builds the Debian package, checks what it holds (the program, its manual
# page and the copyright file that carries LICENSE), unpacks it into a
# scratch root and runs the installed program's short help.
#
#   deb_test.sh BUILD_DIR LICENSE
set -euo pipefail
build=$1
license=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/tolvex_*.deb)
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || { echo "Depends names no libc6"; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q 'zlib1g' || { echo "Depends names no zlib1g"; exit 1; }
dpkg-deb -f "$deb" Description | tr -s '\n ' '  ' | grep -q 'floppy module' || { echo "Description does not name the floppy module"; exit 1; }
# A summary line, then the long description, every line of it behind one
# space (two would make it verbatim text) and the summary not said twice.
desc=$(dpkg-deb -f "$deb" Description)
summary=$(head -1 <<<"$desc")
tail -n +2 <<<"$desc" | grep -qv '^ [^ ]' && { echo "badly formed Description:"; echo "$desc"; exit 1; }
tail -n +2 <<<"$desc" | grep -qF "$summary" && { echo "Description repeats its summary:"; echo "$desc"; exit 1; }
files=$(dpkg-deb -c "$deb" | awk '$NF !~ /\/$/ {print $NF}' | sort | tr "\n" " ")
[ "$files" = "./usr/bin/tolvex ./usr/share/doc/tolvex/copyright ./usr/share/man/man1/tolvex.1.gz " ] || { echo "the package holds more than tolvex, its manual page and its copyright file: $files"; exit 1; }
dpkg -x "$deb" "$scratch/root"
test -f "$scratch/root/usr/share/man/man1/tolvex.1.gz" || { echo "no manual page"; exit 1; }
# Debian's copyright file, machine-readable: the holder and the licence of
# LICENSE, its terms word for word (each line behind a space, an empty line
# a lone dot).
copyright=$scratch/root/usr/share/doc/tolvex/copyright
[ "$(stat -c %a "$copyright")" = 644 ] || { echo "the copyright file is not mode 644"; exit 1; }
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    { echo "the copyright file is not in Debian's machine-readable format"; exit 1; }
grep -qx 'Files: \*' "$copyright" && grep -qx 'License: Expat' "$copyright" ||
    { echo "the copyright file names no licence for every file"; exit 1; }
holder=$(sed -n 's/^Copyright (c) //p' "$license")
[ -n "$holder" ] && grep -qxF "Copyright: $holder" "$copyright" || { echo "the copyright file does not name LICENSE's holder"; exit 1; }
terms=$(sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//')
[ "$terms" = "$(sed -n '/^Permission is hereby granted/,$p' "$license")" ] ||
    { echo "the copyright file's terms are not LICENSE's:"; diff <(echo "$terms") <(sed -n '/^Permission/,$p' "$license"); exit 1; }
status=0
"$scratch/root/usr/bin/tolvex" </dev/null >"$scratch/out" 2>&1 || status=$?
out=$(cat "$scratch/out")
echo "$out"
[ "$status" -eq 0 ] || { echo "exit status $status"; exit 1; }
grep -q '^Usage: tolvex \[commands\] \[SOURCE DESTINATION\] \[commands\]' <<<"$out"
