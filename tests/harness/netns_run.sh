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
exec "$@"
