# Sourced by the scripts that install packages and then build. Run as root
# in a clone that belongs to another user (sudo scripts/test.sh), such a
# script installs the packages as root and goes on as the clone's owner, so
# that build/ stays the owner's to rebuild and git trusts the clone. A
# build/ that an earlier run as root left behind is given back first.
#
#   continue_as_owner ROOT COMMAND...
#     ROOT: the top of the clone; COMMAND: the script again, by absolute
#     path, with its arguments. Returns at once unless root runs in a clone
#     that is not root's; otherwise execs COMMAND as the owner.
continue_as_owner() {
    local root=$1
    shift
    [ "$(id -u)" -eq 0 ] || return 0
    local uid gid
    uid=$(stat -c %u "$root")
    gid=$(stat -c %g "$root")
    [ "$uid" -ne 0 ] || return 0
    [ -d "$root/build" ] && chown -R -h "$uid:$gid" "$root/build"
    local entry name="" home=/nonexistent groups=--clear-groups
    if entry=$(getent passwd "$uid"); then
        name=$(cut -d: -f1 <<<"$entry")
        home=$(cut -d: -f6 <<<"$entry")
        groups=--init-groups
    fi
    exec setpriv --reuid="$uid" --regid="$gid" "$groups" \
        env HOME="$home" USER="$name" LOGNAME="$name" "$@"
}
