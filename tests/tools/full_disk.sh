#!/bin/bash
# Runs a command with a folder full: the folder becomes a tmpfs of its own, in a private mount
# namespace, holding what it held and a filler that leaves FREE bytes (rounded down to whole pages)
# unused. When the command has ended, what the folder then holds (less the filler) is put back in
# the real folder, for the caller to look at.
#
#   full_disk.sh DIR FREE -- COMMAND [ARG...]
#
# The exit status is the command's. Needs root (CAP_SYS_ADMIN) for unshare and mount.
set -euo pipefail

helper=full_disk.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/../fakes/lib/private_mounts.sh"
dir=${1:?full_disk.sh DIR FREE -- COMMAND}
free=${2:?full_disk.sh DIR FREE -- COMMAND}
[[ ${3:-} == -- ]] || die "-- expected"
shift 3

# Not in TMPDIR, which may be the folder to fill.
held=$(mktemp -d /tmp/karvo-full-disk.XXXXXX)
trap 'rm -rf -- "$held"' EXIT
cp -a -- "$dir"/. "$held"/
read -r mode uid gid < <(stat -c '%a %u %g' -- "$dir")
size=$(($(du -sb -- "$held" | cut -f1) + 1048576))
mount -t tmpfs -o "size=$size,mode=$mode,uid=$uid,gid=$gid" karvo-full "$dir"
cp -a -- "$held"/. "$dir"/
filler=$dir/.karvo-filler
cat /dev/zero >"$filler" 2>/dev/null || true
((free > 0)) && truncate -s "-$free" "$filler"
# A working directory in the folder is still the one under the mount: entered again by its name,
# relative paths of the command lead into the full folder as absolute ones do.
cd -- "$PWD"

status=0
"$@" || status=$?

cd /
rm -f -- "$filler"
rm -rf -- "$held"
mkdir -p -- "$held"
cp -a -- "$dir"/. "$held"/
umount "$dir"
find "$dir" -mindepth 1 -delete
cp -a -- "$held"/. "$dir"/
exit "$status"
