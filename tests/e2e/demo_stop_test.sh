#!/bin/bash
# The demo of ./ward.sh run (tests/harness/demo_run.sh) stopped each way a
# user stops it: Ctrl-C (INT to its process group), a closed terminal or a
# lost session (HUP to the group) and a kill of the runner alone (TERM). The
# server saves an edit made just before each stop, so the next start has it;
# the runner ends within a bound, frees its ports and leaves nothing in the
# temporary folder. Each start keeps the pushes the runs before it left in
# push.log.
#
#   demo_stop_test.sh BUILD   (in a network namespace of its own:
#                              tests/harness/netns_run.sh)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/ward-demostop.XXXXXX)
mkdir "$work/tmp"
demo=""
cleanup() {
  [ -z "$demo" ] || kill -KILL -- "-$demo" 2>/dev/null || true
  rm -rf -- "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- the demo's output, its last lines:"
  tail -n 30 "$work/demo.log" 2>/dev/null || true
  exit 1
}
wait_for() {  # file pattern seconds
  local end=$((SECONDS + $3))
  until grep -qE -- "$2" "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
console() { printf '%s\nquit\n' "$1" | socat -t 5 - TCP:127.0.0.1:50060 2>&1; }

# Each row: how it is stopped, the signal, whom it goes to.
name=""
earlier=()
for row in "kill TERM runner" "hang-up HUP group" "Ctrl-C INT group"; do
  read -r how sig whom <<<"$row"
  # The runner's own temporary files go to a folder of the test's, which
  # must be empty again after each stop.
  env --default-signal=INT TMPDIR="$work/tmp" setsid "$top/tests/harness/demo_run.sh" "$build" "$work/run" \
    >"$work/demo.log" 2>&1 &
  demo=$!
  wait_for "$work/demo.log" '^Initialization Complete\.$' 120 || fail "$how: the demo never completed its start"
  end=$((SECONDS + 20))
  until answer=$(console "select name from module where modnum = 79") && [[ "$answer" == *config\>* ]]; do
    [ "$SECONDS" -lt "$end" ] || fail "$how: no console: $answer"
    sleep 0.2
  done
  if [ -n "$name" ]; then
    [[ "$answer" == *"\"$name\""* ]] || fail "$how: the edit made before the last stop is lost: $answer"
  fi
  name="Stop$sig"
  answer=$(console "update module set name = \"$name\" where modnum = 79")
  [[ "$answer" == *"OK: 1 row(s) updated"* ]] || fail "$how: the edit failed: $answer"
  # A console left open in another terminal holds a connection through the
  # forwarded port while the demo stops.
  exec 7<>/dev/tcp/127.0.0.1/50060
  if [ "$whom" = group ]; then kill "-$sig" -- "-$demo"; else kill "-$sig" "$demo"; fi
  end=$((SECONDS + 60))
  while kill -0 "$demo" 2>/dev/null; do
    [ "$SECONDS" -lt "$end" ] || fail "$how: the demo still runs 60 s after $sig"
    sleep 0.1
  done
  wait "$demo" || true
  exec 7>&-
  # Nothing of the demo is left once the runner has ended: no process in
  # its group, not even one waiting for the machine's init to reap it, and
  # none elsewhere started with its folders (the port forwarders), its ports
  # free, its temporary folders gone.
  if kill -0 -- "-$demo" 2>/dev/null; then
    fail "$how: processes of the demo still run: $(ps -o pid=,ppid=,stat=,args= -g "$demo")"
  fi
  left=$(grep -lsF -- "$work/" /proc/[0-9]*/cmdline || true)
  [ -z "$left" ] || fail "$how: processes of the demo still run: $left"
  demo=""
  grep -q '^wardserver: stopped$' "$work/demo.log" || fail "$how: the server did not stop cleanly"
  ! ss -Hltn | grep -qE ':(50060|50061|50070) ' || fail "$how: a port of the demo is still taken: $(ss -Hltn)"
  left=$(ls -A "$work/tmp")
  [ -z "$left" ] || fail "$how: left in the temporary folder: $left"
  echo "$how ($sig to the $whom): the server saved and stopped, nothing left"
  # Each start after the first finds push.log holding the pushes of the runs
  # before (a line put there after each stop stands for them) and keeps them.
  for line in "${earlier[@]}"; do
    grep -qxF -- "$line" "$work/run/push.log" ||
      fail "$how: push.log lost a push of an earlier run ($line): $(cat "$work/run/push.log" 2>&1)"
  done
  [ ${#earlier[@]} -eq 0 ] || echo "$how: push.log kept the ${#earlier[@]} push(es) of the runs before"
  earlier+=("12:00:0${#earlier[@]} PN \"earlier-$sig\" 0 1 0 4 \"Bath C-RB102\"")
  printf '%s\n' "${earlier[-1]}" >>"$work/run/push.log"
done

# A port already taken is named, with every other taken one, and the demo
# does not start.
socat TCP4-LISTEN:50061,bind=127.0.0.1,reuseaddr,fork /dev/null &
taker=$!
socat TCP4-LISTEN:50070,bind=127.0.0.1,reuseaddr,fork /dev/null &
taker2=$!
sleep 0.5
rc=0
TMPDIR="$work/tmp" "$top/tests/harness/demo_run.sh" "$build" "$work/run" >"$work/taken.log" 2>&1 || rc=$?
kill "$taker" "$taker2"
[ "$rc" -ne 0 ] || fail "the demo started with its ports taken"
grep -qx 'ns_run.sh: TCP port(s) taken on this machine: 50061 50070' "$work/taken.log" ||
  fail "the taken ports are not named: $(cat "$work/taken.log")"
echo "taken ports: $(cat "$work/taken.log")"
echo "PASS"
