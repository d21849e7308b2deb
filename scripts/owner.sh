# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# Sourced by the scripts that install packages and then build. Run as root
# in a clone that belongs to another user (sudo scripts/test.sh), such a
# script installs the packages as root and builds as the clone's owner, so
# that build/ stays the owner's to rebuild and git trusts the clone. A
# build/ that an earlier run as root left behind is given back first.
#
#   as_owner ROOT COMMAND...
#     runs COMMAND as the owner of the clone at ROOT (as it is, unless root
#     runs in a clone that is not root's).
#   continue_as_owner ROOT COMMAND...
#     the same with exec, for the script to go on as the owner: COMMAND is
#     the script again, by absolute path, with its arguments. Returns at
#     once when there is no one else to be.

# Sets OWNER_RUN to the words that run a command as the clone's owner.
owner_run() {
    local root=$1
    OWNER_RUN=()
    [ "$(id -u)" -eq 0 ] || return 0
    local uid gid
    uid=$(stat -c %u "$root")
    gid=$(stat -c %g "$root")
    [ "$uid" -ne 0 ] || return 0
    if [ -d "$root/build" ]; then
        chown -R -h "$uid:$gid" "$root/build"
    fi
    local entry name="" home=/nonexistent groups=--clear-groups
    if entry=$(getent passwd "$uid"); then
        name=$(cut -d: -f1 <<<"$entry")
        home=$(cut -d: -f6 <<<"$entry")
        groups=--init-groups
    fi
    OWNER_RUN=(setpriv --reuid="$uid" --regid="$gid" "$groups"
        env HOME="$home" USER="$name" LOGNAME="$name")
}

as_owner() {
    owner_run "$1"
    shift
    "${OWNER_RUN[@]}" "$@"
}

continue_as_owner() {
    owner_run "$1"
    shift
    [ ${#OWNER_RUN[@]} -eq 0 ] && return 0
    exec "${OWNER_RUN[@]}" "$@"
}
