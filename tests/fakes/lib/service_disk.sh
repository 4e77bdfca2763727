#!/bin/sh
# Inside a sandbox: puts a 1 MiB tmpfs over /var/lib/karvo holding KIB kibibytes, then runs the
# command, so that the real df reports a known use figure.
#
#   service_disk.sh KIB COMMAND [ARG...]
set -e
used=$1
shift
mount -t tmpfs -o size=1m karvo-test-disk /var/lib/karvo
if [ "$used" -gt 0 ]; then
    head -c "${used}K" /dev/zero >/var/lib/karvo/fill
fi
exec "$@"
