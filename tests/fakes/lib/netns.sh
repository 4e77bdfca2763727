#!/bin/bash
# Runs a command in a fresh network namespace of its own, with the loopback interface up and no
# other interface: a real firewall program can load its rules there and leave the host's alone.
#
#   netns.sh COMMAND [ARG...]
#
# Exit status 125 when the namespace cannot be had. Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN).
set -euo pipefail

if [[ ${1:-} != --inside ]]; then
    exec unshare --net -- "${BASH_SOURCE[0]}" --inside "$@"
fi
shift
if [[ /proc/self/ns/net -ef /proc/$PPID/ns/net ]]; then
    echo "netns: not in a network namespace of its own" >&2
    exit 125
fi
/usr/bin/ip link set lo up || { echo "netns: cannot bring lo up" >&2; exit 125; }
(($#)) || { echo "netns: no command given" >&2; exit 125; }
exec "$@"
