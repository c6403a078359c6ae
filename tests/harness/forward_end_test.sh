#!/bin/bash
# The port forwarders of tests/harness/ns_run.sh --forward (the way in of the
# demo's clients) end with their runner, however it ends: its group killed
# by timeout -s KILL (as around ./ward.sh run), the runner killed alone,
# TERM to the runner, a hang-up or Ctrl-C to its group, or the command's own
# end. Each time a client's connection is open through the forwarder. Once
# the runner has gone, no process listens on the port, no process of the
# forwarder is left (the connection's one included), running or waiting to
# be reaped, none went to the machine's init on the way, and the
# forwarder's folder is gone. Where the runner can clean up (all but the
# kills) all of this holds the moment it has ended; after a kill, within a
# bound.
#
#   forward_end_test.sh SOURCE   (in a network namespace of its own:
#                                 tests/harness/netns_run.sh)
set -euo pipefail
top=$(cd "$1" && pwd)
port=51170
work=$(mktemp -d /tmp/ward-fwdend.XXXXXX)
mkdir "$work/tmp"
mkfifo "$work/in"
group=""
declare -A parent=()
cleanup() {
  local pid
  exec 6>&- 7>&-
  [ -z "$group" ] || kill -KILL -- "-$group" 2>/dev/null || true
  # What a failing row left of the forwarder.
  for pid in "${!parent[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf -- "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- the runner's output:"
  cat "$work/out" 2>/dev/null || true
  exit 1
}
ppid_of() { local stat; stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1; stat=${stat##*) }; set -- $stat; echo "$2"; }
state_of() { local stat; stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1; stat=${stat##*) }; echo "${stat%% *}"; }

# Inside: an echo service on the port, until the standard input ends.
inner="socat TCP4-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork PIPE & read -r _ || true"

# Each row: how the runner ends, and the bound in seconds by which nothing
# of the forwarder is left once the runner has gone.
while read -r how bound; do
  # The runner reads the command's standard input from a pipe the test
  # holds, so closing it ends the command.
  if [ "$how" = timeout-KILL ]; then
    TMPDIR="$work/tmp" timeout -s KILL 600 "$top/tests/harness/ns_run.sh" --forward "$port" -- bash -c "$inner" \
      <"$work/in" >"$work/out" 2>&1 &
  else
    env --default-signal=INT TMPDIR="$work/tmp" setsid "$top/tests/harness/ns_run.sh" --forward "$port" -- \
      bash -c "$inner" <"$work/in" >"$work/out" 2>&1 &
  fi
  lead=$!
  group=$lead
  exec 6>"$work/in"
  runner=$lead
  if [ "$how" = timeout-KILL ]; then
    end=$((SECONDS + 20))
    until runner=$(cat "/proc/$lead/task/$lead/children" 2>/dev/null) && [ -n "$runner" ]; do
      [ "$SECONDS" -lt "$end" ] || fail "$how: timeout started no runner"
      sleep 0.1
    done
    runner=${runner%% *}
  fi

  # A client's connection, answered from inside.
  end=$((SECONDS + 60))
  until { exec 7<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null && printf 'ping\n' >&7 &&
    read -r -t 10 reply <&7 && [ "$reply" = ping ]; do
    exec 7>&-
    [ "$SECONDS" -lt "$end" ] || fail "$how: no answer through the forwarded port"
    sleep 0.2
  done
  # The forwarder's processes: the listener, its children (the connection's
  # among them) and whatever stands between the runner and the listener.
  listener=$(ss -Hltnp "sport = :$port" | grep -o 'pid=[0-9]*' | head -n 1 || true)
  listener=${listener#pid=}
  [ -n "$listener" ] || fail "$how: no listener on the port"
  children=$(cat "/proc/$listener/task/$listener/children" 2>/dev/null || true)
  [ -n "$children" ] || fail "$how: the listener serves the connection with no child"
  parent=()
  top_pid=$listener
  for pid in $children $listener; do parent[$pid]=$(ppid_of "$pid" || echo 0); done
  while [ "${parent[$top_pid]}" != "$runner" ]; do
    [ "${parent[$top_pid]}" -gt 1 ] || fail "$how: the listener is no descendant of the runner"
    top_pid=${parent[$top_pid]}
    parent[$top_pid]=$(ppid_of "$top_pid" || echo 0)
  done
  ls -d "$work/tmp"/ward-forward.* >/dev/null 2>&1 || fail "$how: no forwarder's folder in TMPDIR"

  case "$how" in
    timeout-KILL) kill -ALRM "$lead" ;;  # timeout's own time-out: KILL to its group
    runner-KILL) kill -KILL "$runner" ;;
    runner-TERM) kill -TERM "$runner" ;;
    group-HUP) kill -HUP -- "-$group" ;;
    group-INT) kill -INT -- "-$group" ;;
    end) exec 6>&- ;;
  esac
  end=$((SECONDS + 60))
  while kill -0 "$lead" 2>/dev/null; do
    [ "$SECONDS" -lt "$end" ] || fail "$how: the runner still runs 60 s after its end began"
    sleep 0.05
  done
  wait "$lead" 2>/dev/null || true

  end=$((SECONDS + bound))
  while :; do
    left=""
    for pid in "${!parent[@]}"; do
      now=$(ppid_of "$pid") || continue
      state=$(state_of "$pid") || continue
      # The topmost one alone may go to init, and only when the runner
      # was killed.
      if [ "$now" != "${parent[$pid]}" ] && { [ "$pid" != "$top_pid" ] || [ "$bound" = 0 ]; }; then
        fail "$how: process $pid of the forwarder ($state) went to process $now when its parent ended"
      fi
      left="$left $pid($state)"
    done
    [ -n "$left" ] || break
    [ "$SECONDS" -lt "$end" ] || fail "$how: processes of the forwarder left after $bound s:$left"
    sleep 0.05
  done
  ! ss -Hltn "sport = :$port" | grep -q . || fail "$how: the port is still taken: $(ss -Hltnp "sport = :$port")"
  left=$(ls -d "$work/tmp"/ward-forward.* 2>/dev/null || true)
  [ -z "$left" ] || fail "$how: the forwarder's folder is left: $left"
  echo "$how: nothing of the forwarder left (processes$(printf ' %s' "${!parent[@]}"))"

  # What else the row left (the namespace of a runner killed alone).
  exec 6>&- 7>&-
  kill -KILL -- "-$group" 2>/dev/null || true
  group=""
  parent=()
  rm -rf -- "$work/tmp" && mkdir "$work/tmp"
done <<'ROWS'
timeout-KILL 20
runner-KILL 20
runner-TERM 0
group-HUP 0
group-INT 0
end 0
ROWS
echo "PASS"
