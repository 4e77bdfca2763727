#!/bin/bash
# Runs a command in a mount namespace of its own with directories of the caller's choosing in the
# places that no other helper covers:
#
#   mounts.sh [--tmp DIR] [--tmpfs DIR]... [--tmpfs-size SIZE] -- COMMAND [ARG...]
#
# --tmp DIR: DIR is seen as /tmp, so that a program's fixed default under /tmp lands in the test's
# scratch space; the scratch directories already under /tmp (those of the caller's whose paths
# are given with --keep PATH, and the checkout: see private_tmp.sh) stay reachable at their paths.
# --tmpfs DIR: a fresh tmpfs (another file system) on DIR, gone when the command ends; with
# --tmpfs-size each holds at most SIZE (tmpfs's size=, as 64m), so that a writer can fill it up.
# Needs root (CAP_SYS_ADMIN) for unshare.
set -euo pipefail

helper=mounts
source "$(dirname -- "${BASH_SOURCE[0]}")/private_mounts.sh"
source "$(dirname -- "${BASH_SOURCE[0]}")/private_tmp.sh"

tmp='' keep=() tmpfs=() size_option=''
while (($#)); do
    case $1 in
        --tmp)
            tmp=${2:?--tmp needs a directory}
            shift 2
            ;;
        --keep)
            keep+=("${2:?--keep needs a path}")
            shift 2
            ;;
        --tmpfs)
            tmpfs+=("${2:?--tmpfs needs a directory}")
            shift 2
            ;;
        --tmpfs-size)
            size_option=,size=${2:?--tmpfs-size needs a size}
            shift 2
            ;;
        --)
            shift
            break
            ;;
        *) die "unknown argument: $1" ;;
    esac
done
(($#)) || die "no command given"

for dir in "${tmpfs[@]}"; do
    [[ -d $dir ]] || die "--tmpfs: no directory $dir"
    mount -t tmpfs -o "mode=0755$size_option" karvo-tmpfs "$dir"
done
if [[ -n $tmp ]]; then
    [[ -d $tmp ]] || die "--tmp: no directory $tmp"
    replace_tmp "$tmp" "${keep[@]}"
fi

exec "$@"
