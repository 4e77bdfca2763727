# Sourced first by each helper that mounts, with the helper's own arguments: re-executes the helper
# in a mount namespace of its own (private propagation, so nothing it mounts reaches the host) and,
# once there, makes sure the namespace really is new before anything is mounted. Defines `die`,
# which prefixes the helper's name ($helper, set before sourcing). Needs root (CAP_SYS_ADMIN).

die() {
    echo "$helper: $*" >&2
    exit 125
}

if [[ ${1:-} != --inside ]]; then
    exec unshare --mount --propagation private -- "$0" --inside "$@"
fi
shift

# Unless unshare has given this process a namespace of its own (its parent is the caller, still in
# the old one), stop before touching anything.
if [[ /proc/self/ns/mnt -ef /proc/$PPID/ns/mnt ]]; then
    die "refusing to mount: not in a mount namespace of its own"
fi
