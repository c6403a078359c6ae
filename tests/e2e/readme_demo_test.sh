#!/bin/bash
# Follows the README's demo as a new user types it: the demo of ./ward.sh run
# (tests/harness/demo_run.sh, without its package and build steps), then the
# README's own command lines, read from README.md: the configuration
# console's worked example, the hall TV's board, the pull cord's alarm and
# its reset at 1, 5 and 20 s, the app's push (data/demo/README.md), the
# display client on a virtual screen and the server run by hand in the
# harness.
# It also holds the README to what it says of the first start's lines and of
# who reaches the demo: only this machine's loopback.
#
#   readme_demo_test.sh BUILD   (in a network namespace of its own:
#                                tests/harness/netns_run.sh)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
readme="$top/README.md"
work=$(mktemp -d /tmp/ward-readme.XXXXXX)
children=()  # each the leader of a process group of its own (setsid)
demo=""
cleanup() {
  local pid
  exec 7>&- || true
  if [ -n "$demo" ]; then
    kill -INT -- "-$demo" 2>/dev/null || true
    wait "$demo" 2>/dev/null || true
  fi
  for pid in "${children[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf -- "$work"
}
trap cleanup EXIT
. "$top/tests/e2e/readme_demo_report.sh"  # fail: the report of a failure
fail_on_error
# Until the file holds a line matching the pattern (grep -E) after its first
# `skip` lines, at most s seconds.
wait_for() {  # file pattern seconds [skip]
  local end=$((SECONDS + $3))
  until tail -n +"$((${4:-0} + 1))" "$1" 2>/dev/null | grep -qE -- "$2"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
# Into the variable: the README's command line that holds every given text
# (code lines are indented; the indent is dropped). Not in a $(...): a
# failure there would end a subshell, not the test.
readme_line() {  # variable text...
  local -n into=$1
  shift
  local line
  line=$(sed -nE 's/^ {4,}//p' "$readme")
  for text in "$@"; do line=$(grep -F -- "$text" <<<"$line" || true); done
  [ -n "$line" ] || fail "README.md has no command line with: $*"
  into=$(head -n 1 <<<"$line")
}
# Each line with the moment it arrived (seconds, microseconds).
stamp() { while IFS= read -r l; do printf '%s %s\n' "$EPOCHREALTIME" "$l"; done; }

# This machine's address on a LAN, besides loopback.
ip link add lan0 type veth peer name lan1
ip addr add 192.0.2.10/24 dev lan0
ip link set lan0 up
ip link set lan1 up

# In a process group of its own, ended as Ctrl-C ends it.
setsid "$top/tests/harness/demo_run.sh" "$build" "$work/run" >"$work/server.log" 2>&1 &
demo=$!
wait_for "$work/server.log" '^Initialization Complete\.$' 120 || fail "the demo never completed its start"
echo "the demo started: $(grep -c '' "$work/server.log") lines so far"

# The pushes can be watched from the start, before the first one, with the
# demo README's command: it keeps following (ended by the timeout) rather
# than ending at once on a missing file.
watch=$(grep -o 'tail -f build/run/push\.log' "$top/data/demo/README.md" | head -n 1)
[ -n "$watch" ] || fail "data/demo/README.md has no command to watch the pushes"
watch=${watch//build\/run\//$work/run/}
rc=0
timeout 2 bash -c "$watch" >"$work/watch.out" 2>&1 || rc=$?
[ "$rc" -eq 124 ] || fail "'$watch' before the first push ended with status $rc: $(cat "$work/watch.out")"
echo "the pushes can be watched from the start"

# The first start's lines before "Initialization Complete." are those the
# README's table names (by their first words), and each of them shows.
mapfile -t kinds < <(sed -n '/^| start-up line /,/^$/p' "$readme" | sed -nE 's/^\| `([^`]*)`.*/\1/p')
[ ${#kinds[@]} -gt 0 ] || fail "README.md has no table of start-up lines"
sed -n '1,/^Initialization Complete\.$/p' "$work/server.log" | sed '$d' >"$work/startup"
while IFS= read -r line; do
  known=""
  for k in "${kinds[@]}"; do [[ "$line" == "$k"* ]] && { known=1; break; }; done
  [ -n "$known" ] || fail "a start-up line the README does not name: $line"
done <"$work/startup"
for k in "${kinds[@]}"; do
  grep -qF -- "$k" "$work/startup" || fail "the README names a start-up line the demo did not show: $k"
done
echo "the $(grep -c '' "$work/startup") start-up lines are of the README's ${#kinds[@]} kinds"

# Only this machine reaches the console and the event port.
for port in 50060 50061 50070; do
  if socat -u OPEN:/dev/null "TCP:192.0.2.10:$port,connect-timeout=5" 2>/dev/null; then
    fail "port $port answers on the machine's LAN address"
  fi
done

# The configuration console's worked example as the README gives it, typed
# one line at a time as it says (the console reads one line and waits for
# its reply): each statement after "config> ", then its answers, the lines
# up to the next statement.
readme_line console 'TCP:127.0.0.1:50060'
[[ "$console" != *READLINE* ]] || fail "the console command needs a socat built with readline: $console"
awk '/^    +config> / {sub(/^ +config> /, ""); print "S " $0; block = 1; next}
     block && /^    +[^ ]/ {sub(/^ +/, ""); print "A " $0; next}
     {block = 0}' "$readme" >"$work/example"
grep -q '^S ' "$work/example" || fail "README.md has no worked example on the console"
mkfifo "$work/typed"
# The output file first: opening the pipe waits for this script's writer
# below, and once that open returns the console's output must be there to
# read.
setsid bash -c "$console" >"$work/console.out" 2>&1 <"$work/typed" &
children+=($!)
exec 7>"$work/typed"
seen=0
while read -r kind text; do
  if [ "$kind" = S ]; then
    seen=$(wc -l <"$work/console.out")
    printf '%s\n' "$text" >&7
    continue
  fi
  pattern=$(printf '%s' "$text" | sed 's/[][\.*^$/+?(){}|]/\\&/g')
  wait_for "$work/console.out" "^(config> )*${pattern} *\$" 10 "$seen" ||
    fail "the console did not answer '$text':
$(cat "$work/console.out")"
done <"$work/example"
exec 7>&-
echo "the console's worked example answered as the README shows"

# The hall TV's board, held open as the README's command holds it.
readme_line tv 'CLIENT TV' '50070'
export -f stamp
setsid bash -c "sleep 600 | $tv | stamp" >"$work/tv.out" &
children+=($!)
wait_for "$work/tv.out" ' F$' 30 || fail "the TV got no board"

# The app of the demo's README, with a push token, and a client that sees
# every fault start.
app=$(grep -o 'CLIENT APP \[3\] 0 "<36-character guid>" 0 320 568' "$top/data/demo/README.md" | head -n 1)
[ -n "$app" ] || fail "data/demo/README.md has no app greeting"
app=${app/<36-character guid>/$(cat /proc/sys/kernel/random/uuid)}
token=$(printf '%064x' 742)
setsid bash -c "(printf '%s\nPT \"%s\"\n' '$app' '$token'; sleep 600) | socat - TCP:127.0.0.1:50070" >"$work/app.out" 2>&1 &
children+=($!)
setsid bash -c "(printf 'CLIENT AUTOTESTER\n'; sleep 600) | socat - TCP:127.0.0.1:50070" >"$work/faults.out" 2>&1 &
children+=($!)

# The pull cord, then its reset after 1, 5 and 20 s: each reset ends the
# call on the TV's board within the README's two seconds or so (bounded
# here for a busy machine).
readme_line alarm 'CLIENT INOVONICS' 'AlarmOn' '50070'
reset=${alarm/AlarmOn/AlarmOff}
for after in 1 5 20; do
  from=$(grep -c '' "$work/tv.out")
  bash -c "$alarm" >/dev/null
  wait_for "$work/tv.out" '"Bathroom call" "C-RB102"' 30 "$from" || fail "the pull cord's call never reached the TV"
  wait_for "$work/tv.out" ' T 4 ?$' 30 "$from" || fail "the TV never got the bathroom call's tone line"
  sleep "$after"
  from=$(grep -c '' "$work/tv.out")
  sent=$EPOCHREALTIME
  bash -c "$reset" >/dev/null
  end=$((SECONDS + 30))
  gone=""
  while [ -z "$gone" ] && [ "$SECONDS" -lt "$end" ]; do
    gone=$(tail -n +"$((from + 1))" "$work/tv.out" | awk '$2 == "R" && $3 == 0 && $4 == 20 {print $1; exit}')
    [ -n "$gone" ] || sleep 0.1
  done
  [ -n "$gone" ] ||
    fail "AlarmOff ${after} s after the alarm left the call on the TV (sent at $(printf '%(%T)T' "${sent%.*}").${sent#*.})"
  printf 'AlarmOff %2d s after the alarm: the call left the TV %.1f s later\n' "$after" \
    "$(awk -v a="$sent" -v b="$gone" 'BEGIN {print b - a}')"
done

# The push: the demo's relay holds its place and writes what it gets into
# push.log; the app's pull-cord call is pushed from 07:00 to 23:00 (the
# app's shift). No push-relay fault, at any hour.
hour=$(date +%H)
if [ "${hour#0}" -ge 7 ] && [ "${hour#0}" -lt 23 ]; then
  wait_for "$work/run/push.log" "PN \"$token\" 0 1 0 4 \"Bath C-RB102\"\$" 30 ||
    fail "the app's call was not pushed: $(cat "$work/run/push.log" 2>/dev/null)"
  echo "the call was pushed: $(grep -m 1 'PN ' "$work/run/push.log")"
else
  echo "night: the app's calls are not pushed (its shift is 07:00-23:00)"
fi
! grep -q 'FaultStart 76 ' "$work/faults.out" || fail "the push relay's fault was raised: $(grep 'FaultStart 76 ' "$work/faults.out")"

# The display client as the Oak Ward station's monitor, by the README's
# recipe for a machine without a screen (a display number of its own).
readme_line panel 'DISPLAY=:7' 'wardpanel -i 1'
setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
children+=($!)
wait_for "$work/display" '^[0-9]+$' 30 || fail "Xvfb did not start"
panel=${panel//DISPLAY=:7/DISPLAY=:$(cat "$work/display")}
panel=${panel//build\/bin\//$build/bin/}
from=$(grep -c '' "$work/server.log")
setsid bash -c "$panel" >"$work/panel.out" 2>&1 &
children+=($!)
wait_for "$work/server.log" 'client identification "MONITOR' 60 "$from" ||
  fail "the panel never greeted the server: $(tail -n 20 "$work/panel.out")"
echo "the panel connected as the monitor"

# The README's command that runs the server by hand in the harness: it
# starts on the demo's files and stays quiet (no broadcast to an
# unreachable network, no start-up error).
readme_line byhand 'tests/harness/ns_run.sh' 'build/bin/wardserver'
byhand=${byhand//\$PWD\/build\//$build/}
byhand=${byhand//tests\/harness\//$top/tests/harness/}
byhand=${byhand//data\/demo\//$top/data/demo/}
env --default-signal=INT setsid bash -c "$byhand" >"$work/byhand.log" 2>&1 &
byhand_pid=$!
children+=($byhand_pid)
wait_for "$work/byhand.log" '^Initialization Complete\.$' 120 ||
  fail "the README's hand-run server never started: $(tail -n 20 "$work/byhand.log")"
sleep 3
if grep -E 'unreachable|Initialization Error' "$work/byhand.log"; then
  fail "the README's hand-run server is not quiet"
fi
kill -INT -- "-$byhand_pid"
wait "$byhand_pid" || true
grep -q '^wardserver: stopped$' "$work/byhand.log" || fail "the hand-run server did not stop on Ctrl-C"
echo "the README's hand-run server started quietly and stopped"
echo "PASS"
