# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# The start of the scripts that install every package the tests use and then
# build (scripts/test.sh, scripts/bench.sh, scripts/fuzz.sh), sourced first
# with the script's arguments:
#
#   . "$(dirname "$0")/begin.sh" "$@"
#
# Goes to the top of the clone and installs the packages when run as root
# (scripts/deps.sh test). As root in a clone that belongs to another user,
# it then starts the script again from the top as that user, for the builds
# (scripts/owner.sh); otherwise it returns and the script goes on, in the
# top of the clone.
cd "$(dirname "$0")/.."
. scripts/owner.sh
scripts/deps.sh test
continue_as_owner "$PWD" "$PWD/scripts/${0##*/}" "$@"
