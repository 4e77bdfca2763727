#!/bin/bash
# Lays fixtures over the host's own files, inside the sandbox (sandbox.sh) only, then runs a command:
#
#   host.sh [--private-run] [--tmp OPTIONS KEEP] [--bind SRC DST]... [--copy SRC DST]...
#           [--remove PATH]... -- COMMAND [ARG...]
#
#   --private-run     a fresh tmpfs on /run (sshd wants /run/sshd, ufw takes a lock there)
#   --tmp OPTIONS KEEP  a fresh tmpfs on /tmp mounted with OPTIONS ("mode=1777,noexec"); KEEP, the
#                     test's scratch directory, and the checkout stay reachable at their own paths
#                     when they lie under /tmp (private_tmp.sh), so the new /tmp hides none of them
#   --bind SRC DST    SRC bound over DST, which must exist (a value over a /proc/sys file, a
#                     directory over /home)
#   --copy SRC DST    SRC copied to DST, which must lie in the sandbox's overlay (/etc, /usr, /var)
#   --remove PATH     PATH removed, which must lie in the overlay (before any copy is made)
#
# Everything happens in the sandbox's private mount namespace and is gone when COMMAND ends.
set -euo pipefail

die() {
    echo "host: $*" >&2
    exit 125
}

source "$(dirname -- "${BASH_SOURCE[0]}")/private_tmp.sh"

# A second mount namespace check: host.sh must never mount over the host itself.
grep -q ' karvo-sandbox ' /proc/self/mountinfo || die "refusing to run outside the sandbox"

in_overlay() {
    case $1 in
        /etc/* | /usr/* | /var/*) return 0 ;;
    esac
    return 1
}

private_run=0 tmp_opts='' keep='' binds=() copies=() removals=()
while (($#)); do
    case $1 in
        --private-run)
            private_run=1
            shift
            ;;
        --tmp)
            (($# >= 3)) || die "--tmp needs OPTIONS and KEEP"
            tmp_opts=$2 keep=$3
            shift 3
            ;;
        --bind)
            (($# >= 3)) || die "--bind needs SRC and DST"
            binds+=("$2" "$3")
            shift 3
            ;;
        --copy)
            (($# >= 3)) || die "--copy needs SRC and DST"
            in_overlay "$3" || die "--copy $3 is not in the overlay"
            copies+=("$2" "$3")
            shift 3
            ;;
        --remove)
            (($# >= 2)) || die "--remove needs PATH"
            in_overlay "$2" || die "--remove $2 is not in the overlay"
            removals+=("$2")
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

((private_run)) && mount -t tmpfs -o mode=0755 karvo-run /run

if [[ -n $tmp_opts ]]; then
    [[ -d $keep ]] || die "--tmp: no directory $keep"
    # The fresh tmpfs is made ready beside the overlay's /var first, then laid over /tmp.
    stage=/var/tmp/karvo-host-tmp
    mkdir -p "$stage"
    mount -t tmpfs -o "$tmp_opts" karvo-tmp "$stage"
    replace_tmp "$stage" "$keep"
fi

for ((i = 0; i < ${#binds[@]}; i += 2)); do
    [[ -e ${binds[i + 1]} ]] || die "--bind: no ${binds[i + 1]} to bind over"
    mount --bind -- "${binds[i]}" "${binds[i + 1]}"
done
for path in "${removals[@]}"; do
    rm -rf -- "$path"
done
for ((i = 0; i < ${#copies[@]}; i += 2)); do
    mkdir -p -- "$(dirname -- "${copies[i + 1]}")"
    cp -- "${copies[i]}" "${copies[i + 1]}"
done

exec "$@"
