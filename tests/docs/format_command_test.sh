#!/usr/bin/env bash
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# The manual page gives the format command of docs/floppy.md (the one the
# guest test runs) character for character, as the manual shows it on a
# terminal.
#
#   format_command_test.sh docs/floppy.md tolvex.1
set -euo pipefail
notes=$1
manual=$2
want=$(sed -n '/^<!-- format -->$/,/^<!-- \/format -->$/p' "$notes" | sed '1,2d;$d' | sed '$d' | sed 's/^ *//')
[ -n "$want" ] || { echo "$notes has no format command"; exit 1; }
got=$(groff -man -Tutf8 -P-cbou "$manual" 2>/dev/null | sed 's/^ *//')
[[ "$got" == *"$want"* ]] || {
    echo "the manual page does not give the format command of $notes, which has:"
    echo "$want"
    exit 1
}
