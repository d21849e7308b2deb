#!/usr/bin/env bash
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# Checks that the screen in README.md (the text block between the lines
# "<!-- screen -->" and "<!-- /screen -->") is what tolvex draws now on the
# simulated drive of tests/docs/screenshot.cpp.
# When the program's screen changes on purpose, regenerate the block and the
# picture as docs/development.md says.
set -euo pipefail
screenshot=$1 tolvex=$2 readme=$3
want=$(awk '/^<!-- \/screen -->/ {on = 0} on && !/^```/ {print} /^<!-- screen -->/ {on = 1}' "$readme")
got=$("$screenshot" "$tolvex")
if [ "$got" != "$want" ]; then
    echo "README.md's screen differs from what tolvex draws:"
    diff <(echo "$want") <(echo "$got") || true
    exit 1
fi
