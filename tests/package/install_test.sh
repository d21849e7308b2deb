#!/usr/bin/env bash
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# Runs README.md's install and uninstall commands against a scratch root in
# place of /usr/local: the install puts the stripped program, its manual
# page and the copyright file in place, and the uninstall removes exactly
# those, also after the Debian package was made in the same build tree
# (which rewrites install_manifest.txt with the package's files).
#
#   install_test.sh BUILD_DIR README
set -euo pipefail
build=$1
readme=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/usr/local

# The block of README.md between <!-- NAME --> and <!-- /NAME -->, without
# its fences, sudo, or the comments after a command; the build directory
# and the prefix are this test's.
block() {
    sed -n "/^<!-- $1 -->\$/,/^<!-- \/$1 -->\$/p" "$readme" | grep -v -e '^<!--' -e '^```' |
        sed -e 's/^ *//' -e 's/^sudo //' -e 's/  *# .*$//' \
            -e "s|build/release|$build|g" -e "s|/usr/local|$prefix|g"
}
install=$(block install | grep 'cmake --install')
uninstall=$(block uninstall)
[ -n "$install" ] && [ -n "$uninstall" ] || { echo "README.md has no install or uninstall block"; exit 1; }

# What a machine has already: the folders, and a file of the package's.
mkdir -p "$prefix/bin" "$prefix/share/man/man1" "$prefix/share/doc" "$scratch/usr/bin"
echo "the package's tolvex" >"$scratch/usr/bin/tolvex"

bash -c "$install" >/dev/null
files=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
want="./bin/tolvex ./share/doc/tolvex/copyright ./share/man/man1/tolvex.1.gz "
[ "$files" = "$want" ] || { echo "the install put in place: $files; want $want"; exit 1; }
LC_ALL=C readelf -S "$prefix/bin/tolvex" | grep -q '\.symtab' && { echo "the installed tolvex is not stripped"; exit 1; }
"$prefix/bin/tolvex" -h </dev/null >/dev/null || { echo "the installed tolvex does not run"; exit 1; }

# The Debian package, made after the install in the same build tree.
(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null 2>&1)
bash -c "$uninstall" >/dev/null
left=$(cd "$scratch" && find . -mindepth 1 -path ./pkg -prune -o -print | sort | tr '\n' ' ')
want="./usr ./usr/bin ./usr/bin/tolvex ./usr/local ./usr/local/bin ./usr/local/share ./usr/local/share/doc ./usr/local/share/man ./usr/local/share/man/man1 "
[ "$left" = "$want" ] || { echo "after the uninstall: $left; want $want"; exit 1; }
echo "installed and uninstalled: ${files}"
