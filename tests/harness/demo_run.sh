#!/bin/bash
# The demo of ./ward.sh run: the programs of BUILD installed into a private
# /usr/local/kv742 (the machine's own, if any, is neither read nor changed)
# and the server started in WORKDIR on the demo database, in the project's
# namespace: its players only note what they would play, so the machine's
# sound card and volume are left alone, and it ends with its children. Its
# network is its own: its presence broadcasts stay on that loopback and it
# hears no controller of the machine's LAN; the configuration console (TCP
# 50060, 50061) and the event port (TCP 50070) are reached from this
# machine's loopback only, where panels and clients connect from other
# terminals. The demo has no push service: in the relay's place it runs
# demo_pushrelay.sh, which writes the pushes into WORKDIR/push.log (made,
# empty, by a start that finds none, so it can be watched before the first
# push; kept by a later start, with the pushes of the runs before). What
# the port forwarders say (each error, each restart, with its time) goes to
# WORKDIR/forward.log, cut to its last 256 KiB by a start that finds it past
# 1 MiB; a port that cannot be listened on is named on the standard error.
# Ctrl-C, a closed terminal or a kill ends the server (it saves first) and
# everything the demo started, and removes what it made outside WORKDIR; a
# KILL of this script alone too (the server gets TERM, KILL 30 s later).
#
#   demo_run.sh BUILD WORKDIR
#   demo_run.sh --check-ports   only check that the three ports are free
#                               (each taken one named, status 1)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
forwards=(--forward 50060 --forward 50061 --forward 50070)
if [ $# -eq 1 ] && [ "$1" = --check-ports ]; then
  exec "$here/ns_run.sh" --check-forwards "${forwards[@]}"
fi
[ $# -eq 2 ] || { echo "usage: $0 BUILD WORKDIR | --check-ports" >&2; exit 2; }
top=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
for f in default.tbl volatile.tbl; do
  [ -f "$work/$f" ] || cp "$top/data/demo/$f" "$work/"
done
: >>"$work/push.log"
exec "$here/ns_run.sh" "${forwards[@]}" --forward-log "$work/forward.log" --subnet 127.0.0 --workdir "$work" -- \
  bash -c 'cmake --install "$1" >/dev/null && install -m 0755 "$2" /usr/local/kv742/bin/pushrelay &&
    exec /usr/local/kv742/bin/wardserver' run "$build" "$here/demo_pushrelay.sh"
