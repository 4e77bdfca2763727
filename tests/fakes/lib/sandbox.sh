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
# PATH may lie under it (making it would write to the host). Needs root (CAP_SYS_ADMIN).
#
# sandbox.py beside it does the work, in its own process and with no other program run on the way.
here=${BASH_SOURCE[0]%/*}
[[ $here != "${BASH_SOURCE[0]}" ]] || here=.
exec /usr/bin/python3 -I -S "$here/sandbox.py" "$@"
