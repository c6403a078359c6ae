#!/bin/bash
# Runs a command in a private network namespace whose only interface is
# loopback, brought up. Every unit test binary runs under it, so a test that
# opens sockets can only ever reach itself.
set -euo pipefail
if [ "${WARD_NETNS_INNER:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then
    exec unshare --net -- env WARD_NETNS_INNER=1 "$0" "$@"
  fi
  exec unshare --user --map-root-user --net -- env WARD_NETNS_INNER=1 "$0" "$@"
fi
unset WARD_NETNS_INNER
ip link set lo up
# No client socket may take one of the system's fixed ports as its own (as
# in ns_run.sh): a server started after it could not listen there.
echo 50050-50053,50060-50061,50070,50222-50223 >/proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null || true
exec "$@"
