#!/bin/bash
# What tests/harness/ns_run.sh starts ends with it, however it ends: its
# group killed by timeout -s KILL (as around ./ward.sh run), the runner
# killed alone, TERM to the runner, a hang-up or Ctrl-C to its group, or the
# command's own end. Each way twice: with a forwarded port (the way in of the
# demo's clients, a client's connection open through it) and without.
#
# The command first gets a signal it handles (TERM; the hang-up or Ctrl-C
# itself when it is sent to the whole group; none when it ends by itself or
# its group is killed outright), and once the runner has gone nothing is
# left in its namespace. A command that stays on TERM is killed after the
# grace. With a forwarded port: no process listens on the port, no process
# of the forwarder is left (the connection's one included), running or
# waiting to be reaped, none went to the machine's init on the way, and the
# forwarder's folder is gone. Where the runner can clean up (all but the
# kills) all of this holds the moment it has ended; after a kill, within a
# bound.
#
#   forward_end_test.sh SOURCE   (in a network namespace of its own:
#                                 tests/harness/netns_run.sh)
set -euo pipefail
top=$(cd "$1" && pwd)
port=51170
grace=5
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
  echo "--- what the command noted:"
  cat "$work/marks" 2>/dev/null || true
  exit 1
}
ppid_of() { local stat; stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1; stat=${stat##*) }; set -- $stat; echo "$2"; }
state_of() { local stat; stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1; stat=${stat##*) }; echo "${stat%% *}"; }
# The processes in the PID namespace whose number is the first argument.
# (find fails on a process that ends while it reads.)
inside() {
  { find /proc -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/ns/pid' -lname "pid:?$1?" 2>/dev/null || true; } |
    cut -d/ -f3 | tr '\n' ' '
}

# The command: notes that it runs, then the first signal it handles, or its
# own end once the standard input ends, in the file of its first argument.
# With a port, it serves an echo service on it; told to stay, it does not
# end on TERM.
cat >"$work/command" <<'COMMAND'
#!/bin/bash
marks=$1 port=$2 stay=$3
got() { echo "$1" >>"$marks"; [ "$stay" = stays ] || exit 0; }
trap 'got TERM' TERM
trap 'got HUP' HUP
trap 'got INT' INT
[ "$port" = - ] || socat "TCP4-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" PIPE &
echo up >>"$marks"
if [ "$stay" = stays ]; then
  while :; do sleep 1 & wait $! || true; done
fi
read -r _ || true
echo end >>"$marks"
COMMAND
chmod +x "$work/command"

# Each row: how the runner ends, whether a port is forwarded, whether the
# command stays on TERM, the first thing it notes after it runs ("-":
# nothing, it was killed; "-|TERM": either), and the bound in seconds by
# which nothing of the run is left once the runner has gone. timeout's KILL
# goes to the runner first and to the group a moment later: on a loaded
# machine the runner's end can hand the command its TERM in between. A HUP
# to the group reaches the command itself and, passed on by the runner, as
# TERM: either may be handled first.
while read -r how forward stay first bound; do
  : >"$work/marks"
  args=()
  [ "$forward" = - ] || args=(--forward "$port")
  # The runner reads the command's standard input from a pipe the test
  # holds, so closing it ends the command.
  if [ "$how" = timeout-KILL ]; then
    TMPDIR="$work/tmp" WARD_NS_GRACE=$grace timeout -s KILL 600 "$top/tests/harness/ns_run.sh" "${args[@]}" -- \
      "$work/command" "$work/marks" "$forward" "$stay" <"$work/in" >"$work/out" 2>&1 &
  else
    env --default-signal=INT TMPDIR="$work/tmp" WARD_NS_GRACE=$grace setsid "$top/tests/harness/ns_run.sh" "${args[@]}" -- \
      "$work/command" "$work/marks" "$forward" "$stay" <"$work/in" >"$work/out" 2>&1 &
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
  row="$how (forward $forward, stays $stay)"

  # The command runs, and the namespace it runs in.
  end=$((SECONDS + 60))
  until [ "$(head -n 1 "$work/marks")" = up ]; do
    [ "$SECONDS" -lt "$end" ] || fail "$row: the command did not start"
    sleep 0.05
  done
  command=$(pgrep -o -f "^/bin/bash $work/command " || true)
  [ -n "$command" ] || fail "$row: no process of the command"
  namespace=$(stat -L -c %i "/proc/$command/ns/pid") || fail "$row: the command has ended"
  [ -n "$(inside "$namespace")" ] || fail "$row: nothing found in the command's namespace"

  parent=()
  if [ "$forward" != - ]; then
    # A client's connection, answered from inside.
    end=$((SECONDS + 60))
    until { exec 7<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null && printf 'ping\n' >&7 &&
      read -r -t 10 reply <&7 && [ "$reply" = ping ]; do
      exec 7>&-
      [ "$SECONDS" -lt "$end" ] || fail "$row: no answer through the forwarded port"
      sleep 0.2
    done
    # The forwarder's processes: the listener, its children (the
    # connection's among them) and whatever stands between the runner and
    # the listener.
    listener=$(ss -Hltnp "sport = :$port" | grep -o 'pid=[0-9]*' | head -n 1 || true)
    listener=${listener#pid=}
    [ -n "$listener" ] || fail "$row: no listener on the port"
    children=$(cat "/proc/$listener/task/$listener/children" 2>/dev/null || true)
    [ -n "$children" ] || fail "$row: the listener serves the connection with no child"
    top_pid=$listener
    for pid in $children $listener; do parent[$pid]=$(ppid_of "$pid" || echo 0); done
    while [ "${parent[$top_pid]}" != "$runner" ]; do
      [ "${parent[$top_pid]}" -gt 1 ] || fail "$row: the listener is no descendant of the runner"
      top_pid=${parent[$top_pid]}
      parent[$top_pid]=$(ppid_of "$top_pid" || echo 0)
    done
    ls -d "$work/tmp"/ward-forward.* >/dev/null 2>&1 || fail "$row: no forwarder's folder in TMPDIR"
  fi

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
    [ "$SECONDS" -lt "$end" ] || fail "$row: the runner still runs 60 s after its end began"
    sleep 0.05
  done
  wait "$lead" 2>/dev/null || true

  if [ "$stay" = stays ]; then
    # TERM first; the KILL waits for the grace.
    end=$((SECONDS + 20))
    until [ "$(sed -n 2p "$work/marks")" = TERM ]; do
      [ "$SECONDS" -lt "$end" ] || fail "$row: the command got no TERM"
      sleep 0.05
    done
    kill -0 "$command" 2>/dev/null || fail "$row: the command was killed with no grace"
  fi
  end=$((SECONDS + bound))
  while :; do
    left=""
    for pid in "${!parent[@]}"; do
      now=$(ppid_of "$pid") || continue
      state=$(state_of "$pid") || continue
      # The topmost one alone may go to init, and only when the runner
      # was killed.
      if [ "$now" != "${parent[$pid]}" ] && { [ "$pid" != "$top_pid" ] || [ "$bound" = 0 ]; }; then
        fail "$row: process $pid of the forwarder ($state) went to process $now when its parent ended"
      fi
      left="$left $pid($state)"
    done
    [ -z "$left" ] || left="of the forwarder:$left"
    still=$(inside "$namespace")
    [ -z "$still" ] || left="$left in the command's namespace: $still"
    [ -n "$left" ] || break
    [ "$SECONDS" -lt "$end" ] || fail "$row: processes left after $bound s $left"
    sleep 0.05
  done
  if [ "$forward" != - ]; then
    ! ss -Hltn "sport = :$port" | grep -q . || fail "$row: the port is still taken: $(ss -Hltnp "sport = :$port")"
    left=$(ls -d "$work/tmp"/ward-forward.* 2>/dev/null || true)
    [ -z "$left" ] || fail "$row: the forwarder's folder is left: $left"
  fi
  noted=$(sed -n 2p "$work/marks")
  [[ "${noted:--}" =~ ^($first)$ ]] || fail "$row: the command noted '${noted:-nothing}' first, not '$first'"
  echo "$row: the command noted ${noted:-nothing}; nothing left (processes $command$(printf ' %s' "${!parent[@]}"))"

  exec 6>&- 7>&-
  group=""
  parent=()
  rm -rf -- "$work/tmp" && mkdir "$work/tmp"
done <<ROWS
timeout-KILL $port - -|TERM 20
runner-KILL $port - TERM 20
runner-TERM $port - TERM 0
group-HUP $port - HUP|TERM 0
group-INT $port - INT 0
end $port - end 0
timeout-KILL - - -|TERM 20
runner-KILL - - TERM 20
runner-KILL - stays TERM $((grace + 20))
runner-TERM - - TERM 0
group-HUP - - HUP|TERM 0
group-INT - - INT 0
end - - end 0
ROWS
echo "PASS"
