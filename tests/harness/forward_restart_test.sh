#!/bin/bash
# A port forwarder of tests/harness/ns_run.sh --forward that ends while the
# command runs (a fork for a connection that failed on a loaded machine ends
# a listener for good) is started again, outside and inside alike: a client
# connecting afterwards is answered, and the forwarders' log names the
# restart. One that cannot start (its port taken by another program) is
# started again less and less often, the runner's standard error names the
# port and why once, and the port works again soon after it is freed. The
# log: a big one is cut at the start, each line has a time, and a Ctrl-C
# writes no restart to it.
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
blocker=""
cleanup() {
  exec 6>&- 2>/dev/null || true
  [ -z "$blocker" ] || kill "$blocker" 2>/dev/null || true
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
# Of the given pids, the listener: the one a socat did not fork for a
# connection (a connection's child, lingering on a loaded machine, has the
# listener's command line and may hold its socket too).
the_listener() {
  local pid parent
  for pid in "$@"; do
    parent=$(cut -d ' ' -f 4 "/proc/$pid/stat" 2>/dev/null) || continue
    [ "$(cat "/proc/$parent/comm" 2>/dev/null)" = socat ] || { echo "$pid"; return; }
  done
}
# shellcheck disable=SC2046
listener_pid() { the_listener $(ss -Hltnp "sport = :$port" | grep -o 'pid=[0-9]*' | sed 's/pid=//'); }

# A log of an earlier run, past the bound.
seq 40000 | sed 's|^|2001/02/03 04:05:06 an earlier line |' >"$work/forward.log"
lines_since() { tail -n +"$(($1 + 1))" "$work/forward.log" | grep -c "$2" || true; }

# Inside: an echo service on the port, until the standard input ends. The
# longest wait between two starts of a listener shortened to 2 s.
env --default-signal=INT TMPDIR="$work/tmp" WARD_NS_FORWARD_BACKOFF=2 setsid "$top/tests/harness/ns_run.sh" \
  --forward "$port" --forward-log "$work/forward.log" -- \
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

# The listener inside (on the forwarder's socket file) ends: this run's
# own, in its own folder (another run of this test on the machine has the
# same port).
# shellcheck disable=SC2046
inside=$(the_listener $(pgrep -f "socat .*UNIX-LISTEN:$work/tmp/ward-forward\.[^ /]*/$port,fork" || true))
[ -n "$inside" ] || fail "no listener inside"
kill -KILL "$inside"
answered || fail "no answer after the inside listener ended: it was not started again"
grep -q "forward-in: the listener of port $port ended; it is started again" "$work/forward.log" ||
  fail "the log does not name the restart inside"

size=$(stat -c %s "$work/forward.log")
[ "$size" -le $((300 * 1024)) ] || fail "the log of $size bytes was not cut at the start"
grep -q "an earlier line 40000$" "$work/forward.log" || fail "the cut log lost its last part"

# The port taken by another program while its listener is down: the keeper
# (the listener's parent) is held still till the other program has it.
outside=$(listener_pid)
keeper=$(cut -d ' ' -f 4 "/proc/$outside/stat")
kill -STOP "$keeper"
kill -KILL "$outside"
while kill -0 "$outside" 2>/dev/null && [ "$(cut -d ' ' -f 3 "/proc/$outside/stat" 2>/dev/null)" != Z ]; do sleep 0.05; done
socat "TCP4-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" SYSTEM:true 2>/dev/null &
blocker=$!
until ss -Hltn "sport = :$port" | grep -q .; do sleep 0.05; done
from=$(wc -l <"$work/forward.log")
kill -CONT "$keeper"
sleep 4
restarts=$(lines_since "$from" "forward-out: the listener of port $port ended")
[ "$restarts" -ge 2 ] || fail "$restarts restarts in 4 s with the port taken: not tried again"
[ "$restarts" -le 8 ] || fail "$restarts restarts in 4 s with the port taken: no back-off"
told=$(grep -c "port $port" "$work/out" || true)
[ "$told" = 1 ] || fail "the runner's output names the port $told times, not once"
grep -q "port $port.*Address already in use" "$work/out" || fail "the runner's output does not say why"
kill "$blocker"
wait "$blocker" 2>/dev/null || true
blocker=""
answered || fail "no answer once the port was freed"

# Each line of the log has a time.
untimed=$(grep -cvE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}' "$work/forward.log" || true)
[ "$untimed" = 0 ] || fail "$untimed lines of the log have no time"

# A Ctrl-C ends the run, writes no restart and frees the port.
from=$(wc -l <"$work/forward.log")
kill -INT -- "-$runner"
wait "$runner" || true
runner=""
[ "$(lines_since "$from" "started again")" = 0 ] || fail "a Ctrl-C wrote restarts: $(tail -n +"$((from + 1))" "$work/forward.log")"
! ss -Hltn "sport = :$port" | grep -q . || fail "the port is still taken after the run"
echo "PASS"
