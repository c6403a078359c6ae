#!/bin/bash
# A port forwarder of tests/harness/ns_run.sh --forward that ends while the
# command runs (a fork for a connection that failed on a loaded machine ends
# a listener for good) is started again, outside and inside alike: a client
# connecting afterwards is answered, and the forwarders' log names the
# restart.
#
#   forward_restart_test.sh SOURCE   (in a network namespace of its own:
#                                     tests/harness/netns_run.sh)
set -euo pipefail
top=$(cd "$1" && pwd)
port=51171
work=$(mktemp -d /tmp/ward-fwdrestart.XXXXXX)
mkdir "$work/tmp"
mkfifo "$work/in"
runner=""
cleanup() {
  exec 6>&- 2>/dev/null || true
  [ -z "$runner" ] || kill -TERM "$runner" 2>/dev/null || true
  [ -z "$runner" ] || wait "$runner" 2>/dev/null || true
  rm -rf -- "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- the forwarders' log:"
  cat "$work/forward.log" 2>/dev/null || true
  echo "--- the runner's output:"
  cat "$work/out" 2>/dev/null || true
  exit 1
}
# Answered through the forwarded port within 20 s (a listener started again
# takes a moment).
answered() {
  local end=$((SECONDS + 20)) reply
  until { exec 7<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null && printf 'ping\n' >&7 &&
    read -r -t 5 reply <&7 && [ "$reply" = ping ]; do
    exec 7>&- 2>/dev/null || true
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
  exec 7>&-
}
listener_pid() { ss -Hltnp "sport = :$port" | grep -o 'pid=[0-9]*' | head -n 1 | sed 's/pid=//'; }

# Inside: an echo service on the port, until the standard input ends.
TMPDIR="$work/tmp" "$top/tests/harness/ns_run.sh" --forward "$port" --forward-log "$work/forward.log" -- \
  bash -c "socat TCP4-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork PIPE & read -r _ || true" \
  <"$work/in" >"$work/out" 2>&1 &
runner=$!
exec 6>"$work/in"
answered || fail "no answer through the forwarded port"

# The listener on the machine's side ends.
outside=$(listener_pid)
[ -n "$outside" ] || fail "no listener on the port"
kill -KILL "$outside"
answered || fail "no answer after the machine's side listener ended: it was not started again"
again=$(listener_pid)
[ -n "$again" ] && [ "$again" != "$outside" ] || fail "the port's listener is still $outside"
grep -q "forward-out: the listener of port $port ended; it is started again" "$work/forward.log" ||
  fail "the log does not name the restart outside"

# The listener inside (on the forwarder's socket file) ends.
inside=$(pgrep -f "socat .*UNIX-LISTEN:[^ ]*/$port,fork" | head -n 1 || true)
[ -n "$inside" ] || fail "no listener inside"
kill -KILL "$inside"
answered || fail "no answer after the inside listener ended: it was not started again"
grep -q "forward-in: the listener of port $port ended; it is started again" "$work/forward.log" ||
  fail "the log does not name the restart inside"

# The run still ends cleanly, and frees the port.
exec 6>&-
wait "$runner" || fail "the runner ended with status $?"
runner=""
! ss -Hltn "sport = :$port" | grep -q . || fail "the port is still taken after the run"
echo "PASS"
