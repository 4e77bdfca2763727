#!/bin/bash
# Runs a command in a private mount namespace where the fixed system paths are fresh directories of
# the caller's choosing:
#
#   sandbox.sh --work DIR [--bind HOSTDIR PATH]... -- COMMAND [ARG...]
#
# Inside, /etc, /usr, /var, /opt and /run are each covered by an overlay whose upper layer is a tmpfs: the
# command reads the system as it is, and whatever it writes there, even where no --bind points, is
# gone when it ends. Each PATH (created in the overlay when the host has none) is then HOSTDIR,
# bind-mounted, so the caller sees what was written there. DIR is an empty directory of the caller's,
# outside those trees, that holds the tmpfs. A tree the host does not have is not covered, and no
# PATH may lie under it (making it would write to the host). Needs root (CAP_SYS_ADMIN) for unshare.
set -euo pipefail

covered=(/etc /usr /var /opt /run)

helper=sandbox
source "$(dirname -- "${BASH_SOURCE[0]}")/private_mounts.sh"

work='' binds=()
while (($#)); do
    case $1 in
        --work)
            work=${2:?--work needs a directory}
            shift 2
            ;;
        --bind)
            (($# >= 3)) || die "--bind needs HOSTDIR and PATH"
            binds+=("$2" "$3")
            shift 3
            ;;
        --)
            shift
            break
            ;;
        *) die "unknown argument: $1" ;;
    esac
done
(($#)) || die "no command given"
[[ -d $work ]] || die "--work: no directory $work"

# A path under a covered tree would be seen through the overlay, and writes to it would vanish.
under_covered() {
    local top
    for top in "${covered[@]}"; do
        [[ $1 == "$top" || $1 == "$top"/* ]] && return 0
    done
    return 1
}
# Resolves a directory without a subshell: each process started here costs a few milliseconds per run.
resolve() {
    local here=$PWD
    cd -P -- "$1" 2>/dev/null || die "no directory $1"
    REPLY=$PWD
    cd -- "$here"
}
resolve "$work"
work=$REPLY
under_covered "$work" && die "--work $work lies under ${covered[*]}"
for ((i = 0; i < ${#binds[@]}; i += 2)); do
    resolve "${binds[i]}"
    under_covered "$REPLY" && die "--bind $REPLY lies under ${covered[*]}"
    binds[i]=$REPLY
done

# Mounts below a covered tree (a container's /etc/hosts, say) would hide under the overlay; they are
# reached through a recursive bind made beforehand and put back on top.
points=()
while read -r _ _ _ _ point _; do
    points+=("$point")
done </proc/self/mountinfo

present=()
for top in "${covered[@]}"; do
    [[ -d $top ]] && present+=("$top")
done
for ((i = 1; i < ${#binds[@]}; i += 2)); do
    for top in "${covered[@]}"; do
        if [[ ! -d $top && (${binds[i]} == "$top" || ${binds[i]} == "$top"/*) ]]; then
            die "--bind ${binds[i]}: this host has no $top"
        fi
    done
done
covered=("${present[@]}")

mount -t tmpfs -o mode=0700 karvo-sandbox "$work"
layers=()
for top in "${covered[@]}"; do
    layers+=("$work/upper$top" "$work/scratch$top" "$work/original$top")
done
mkdir -p -- "${layers[@]}"

for top in "${covered[@]}"; do
    subs=()
    for point in "${points[@]}"; do
        [[ $point == "$top"/* ]] && subs+=("$point")
    done
    ((${#subs[@]})) && mount --rbind "$top" "$work/original$top"
    mount -t overlay karvo-sandbox \
        -o "lowerdir=$top,upperdir=$work/upper$top,workdir=$work/scratch$top" "$top"
    for point in "${subs[@]}"; do
        mount --bind "$work/original$point" "$point"
    done
done

targets=()
for ((i = 1; i < ${#binds[@]}; i += 2)); do
    targets+=("${binds[i]}")
done
((${#targets[@]})) && mkdir -p -- "${targets[@]}"
for ((i = 0; i < ${#binds[@]}; i += 2)); do
    mount --bind -- "${binds[i]}" "${binds[i + 1]}"
done

exec "$@"
