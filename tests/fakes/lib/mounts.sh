#!/bin/bash
# Runs a command in a mount namespace of its own with directories of the caller's choosing in the
# places that no other helper covers:
#
#   mounts.sh [--hide PATH]... [--stage DIR] [--tmp DIR] [--tmpfs DIR]... [--tmpfs-size SIZE]
#             [--tmpfs-inodes N] [--read-only DIR]... [--bind DIR PLACE]... [--cd DIR] -- COMMAND [ARG...]
#
# --hide PATH: PATH is not there for the command, whatever the host holds at PATH, and what the
# command makes there (or anywhere else in PATH's top folder, /run for /run/karvo-keys) never
# reaches the host: the top folder is covered by an overlay whose upper layer holds a whiteout at
# PATH, so the command still reads everything else of the host's there. The layers lie in a tmpfs
# on --stage DIR, an empty folder of the caller's; mounts below the top folder (a host's /run/lock,
# /run/user/N) are put back on top. Nothing is made on the host for it: a fixed folder that the
# host has no mount point for is hidden all the same. Done first, before every other option.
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

hide=() stage='' tmp='' keep=() tmpfs=() size_option='' inodes_option='' read_only=() binds=() start=''
while (($#)); do
    case $1 in
        --hide)
            hide+=("${2:?--hide needs a path}")
            shift 2
            ;;
        --stage)
            stage=${2:?--stage needs a directory}
            shift 2
            ;;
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

# Each top folder once, with the paths to hide in it (relative, one a line).
declare -A hidden=()
for path in "${hide[@]}"; do
    [[ $path == /?*/?* && $path != */ && /$path/ != */../* && /$path/ != */./* ]] ||
        die "--hide: not a path below a top folder: $path"
    top=${path#/}
    top=/${top%%/*}
    [[ -d $top && ! -L $top ]] || die "--hide: no directory $top"
    hidden[$top]+=${path#"$top"/}$'\n'
done
if ((${#hidden[@]})); then
    [[ -n $stage && -d $stage ]] || die "--hide needs --stage, an empty directory"
    mount -t tmpfs -o mode=0700 karvo-hidden "$stage"
fi
n=0
for top in "${!hidden[@]}"; do
    n=$((n + 1))
    layers=$stage/$n
    mkdir -p -- "$layers/upper" "$layers/work" "$layers/original"
    # The mounts below the top folder that no other below it holds: each comes back on top with
    # what it holds (--rbind), from a view of the folder taken before the overlay hides them.
    below=()
    while read -r _ _ _ _ point _; do
        [[ $point == "$top"/* ]] && below+=("$point")
    done </proc/self/mountinfo
    outer=()
    for point in "${below[@]}"; do
        inside=0
        for other in "${below[@]}"; do
            [[ $point == "$other"/* ]] && inside=1
        done
        while IFS= read -r rel; do
            [[ -n $rel && ($point == "$top/$rel" || $point == "$top/$rel"/*) ]] && inside=1
        done <<<"${hidden[$top]}"
        ((inside)) || outer+=("$point")
    done
    ((${#outer[@]} == 0)) || mount --rbind -- "$top" "$layers/original"
    # A whiteout (a character device 0:0 in the upper layer) is how an overlay says "not there".
    while IFS= read -r rel; do
        [[ -n $rel ]] || continue
        # The folders on the way, as the host's are: an upper folder lends the merged one its mode.
        IFS=/ read -r -a parts <<<"${rel%/*}"
        [[ $rel == */* ]] || parts=()
        on=''
        for part in "${parts[@]}"; do
            on+=/$part
            [[ -d $top$on ]] || die "--hide: no directory $top$on"
            mkdir -- "$layers/upper$on" 2>/dev/null || [[ -d $layers/upper$on ]]
            chmod --reference="$top$on" -- "$layers/upper$on"
            chown --reference="$top$on" -- "$layers/upper$on"
        done
        mknod -- "$layers/upper/$rel" c 0 0
    done <<<"${hidden[$top]}"
    mount -t overlay -o "lowerdir=$top,upperdir=$layers/upper,workdir=$layers/work" karvo-hidden "$top"
    for point in "${outer[@]}"; do
        mount --rbind -- "$layers/original${point#"$top"}" "$point"
    done
done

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
