#!/usr/bin/env bash
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# Every source file of tolvex opens with its copyright line and the SPDX
# identifier of its licence (LICENSE), after a #! line where there is one.
#
#   scripts/copyright.sh           adds the two lines where they are missing
#   scripts/copyright.sh --check   lists the files without them and fails
#                                  if there are any (scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

holder="Copyright (c) 2026 the tolvex developers"
spdx="SPDX-License-Identifier: MIT"
check=0
[ "${1:-}" = --check ] && check=1

missing=()
while IFS= read -r file; do
    head -n 3 "$file" | grep -qF "$spdx" && continue
    missing+=("$file")
    [ "$check" = 1 ] && continue
    case $file in
    *.cpp | *.h) mark="//" ;;
    *.1) mark='.\"' ;;
    *) mark="#" ;;
    esac
    after=0
    head -c 2 "$file" | grep -q '^#!' && after=1
    # The two lines, then an empty line (a comment one in the manual page).
    # Through the environment: awk -v would take the backslash as an escape.
    MARK=$mark HOLDER=$holder SPDX=$spdx AFTER=$after awk '
        NR == ENVIRON["AFTER"] + 1 {
            print ENVIRON["MARK"] " " ENVIRON["HOLDER"]
            print ENVIRON["MARK"] " " ENVIRON["SPDX"]
            print (FILENAME ~ /\.1$/) ? ENVIRON["MARK"] : ""
        }
        { print }' "$file" >"$file.new"
    # A new file in its place, so that a script that is running (this one)
    # goes on reading the old.
    chmod --reference="$file" "$file.new"
    mv "$file.new" "$file"
done < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h' '*.sh' '*.py' '*.awk' \
    'CMakeLists.txt' '*/CMakeLists.txt' tests/guest/init tolvex.1 | sort -u)

if [ "$check" = 1 ] && [ ${#missing[@]} -gt 0 ]; then
    echo "without the copyright line (scripts/copyright.sh adds it):" >&2
    printf '  %s\n' "${missing[@]}" >&2
    exit 1
fi
[ "$check" = 1 ] || [ ${#missing[@]} -eq 0 ] || printf 'copyright line added: %s\n' "${missing[@]}"
