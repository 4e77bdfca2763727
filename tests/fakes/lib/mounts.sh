#!/bin/bash
# Runs a command in a mount namespace of its own with directories of the caller's choosing in the
# places that no other helper covers:
#
#   mounts.sh [--tmp DIR] [--tmpfs DIR]... [--tmpfs-size SIZE] [--tmpfs-inodes N] [--read-only DIR]...
#             [--bind DIR PLACE]... [--cd DIR] -- COMMAND [ARG...]
#
# --tmp DIR: DIR is seen as /tmp, so that a program's fixed default under /tmp lands in the test's
# scratch space; the scratch directories already under /tmp (those of the caller's whose paths
# are given with --keep PATH, and the checkout: see private_tmp.sh) stay reachable at their paths.
# --tmpfs DIR: a fresh tmpfs (another file system) on DIR, gone when the command ends; with
# --tmpfs-size each holds at most SIZE (tmpfs's size=, as 64m), so that a writer can fill it up;
# with --tmpfs-inodes at most N files and folders, its own root among them (tmpfs's nr_inodes=), so
# that a writer can run out of inodes with room to spare.
# --bind DIR PLACE: DIR (with what is mounted inside it) is also seen at PLACE, an empty folder of
# the caller's. The harness gives a checkout in a folder only its owner may enter (root's home, a
# home made 0700) a PLACE that every user reaches, for the tests that run a program as another
# user: no mode of the checkout or of a folder above it is widened, and nothing is seen at PLACE
# outside the namespace, by other users' processes least of all. A regular FILE given for DIR is
# bound over PLACE, a file of the caller's, as a container binds a single file into place.
# --read-only DIR: DIR bound over itself read-only (mount -o remount,bind,ro) before the --bind
# mounts, as a container's read-only root: no file can be made in it, and a FILE bound into it
# afterwards still takes writes.
# --cd DIR: the command starts in DIR (a path under a PLACE, say), once everything is mounted.
# Needs root (CAP_SYS_ADMIN) for unshare.
set -euo pipefail

helper=mounts
source "$(dirname -- "${BASH_SOURCE[0]}")/private_mounts.sh"
source "$(dirname -- "${BASH_SOURCE[0]}")/private_tmp.sh"

tmp='' keep=() tmpfs=() size_option='' inodes_option='' read_only=() binds=() start=''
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
        --tmpfs-inodes)
            inodes_option=,nr_inodes=${2:?--tmpfs-inodes needs a number}
            shift 2
            ;;
        --read-only)
            read_only+=("${2:?--read-only needs a directory}")
            shift 2
            ;;
        --bind)
            (($# >= 3)) || die "--bind needs DIR and PLACE"
            binds+=("$2" "$3")
            shift 3
            ;;
        --cd)
            start=${2:?--cd needs a directory}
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

for dir in "${read_only[@]}"; do
    [[ -d $dir ]] || die "--read-only: no directory $dir"
    mount --bind -- "$dir" "$dir"
    mount -o remount,bind,ro -- "$dir"
done
for ((i = 0; i < ${#binds[@]}; i += 2)); do
    if [[ -f ${binds[i]} ]]; then
        [[ -f ${binds[i + 1]} ]] || die "--bind: no file ${binds[i + 1]} to bind ${binds[i]} over"
    else
        [[ -d ${binds[i]} ]] || die "--bind: no directory ${binds[i]}"
        [[ -d ${binds[i + 1]} ]] || die "--bind: no place ${binds[i + 1]}"
    fi
    mount --rbind -- "${binds[i]}" "${binds[i + 1]}"
done
for dir in "${tmpfs[@]}"; do
    [[ -d $dir ]] || die "--tmpfs: no directory $dir"
    mount -t tmpfs -o "mode=0755$size_option$inodes_option" karvo-tmpfs "$dir"
done
if [[ -n $tmp ]]; then
    [[ -d $tmp ]] || die "--tmp: no directory $tmp"
    replace_tmp "$tmp" "${keep[@]}"
fi
[[ -z $start ]] || cd -- "$start"

exec "$@"
