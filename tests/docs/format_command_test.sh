#!/usr/bin/env bash
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# The manual page gives README.md's format command (the one the guest test
# runs) character for character, as the manual shows it on a terminal.
#
#   format_command_test.sh README.md tolvex.1
set -euo pipefail
readme=$1
manual=$2
want=$(sed -n '/^<!-- format -->$/,/^<!-- \/format -->$/p' "$readme" | sed '1,2d;$d' | sed '$d' | sed 's/^ *//')
[ -n "$want" ] || { echo "README.md has no format command"; exit 1; }
got=$(groff -man -Tutf8 -P-cbou "$manual" 2>/dev/null | sed 's/^ *//')
[[ "$got" == *"$want"* ]] || {
    echo "the manual page does not give README.md's format command; README.md has:"
    echo "$want"
    exit 1
}
