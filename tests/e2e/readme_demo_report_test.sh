#!/bin/bash
# Test of the README demo test's failure report (readme_demo_report.sh) on
# logs of the sizes a demo leaves: what the suite's output (the CI log:
# ./ward.sh test puts the failed test's log through failed_tests.awk, with
# the numbers ward.sh gives it) keeps of a failure holds the failure, the
# server's last lines, the TV's last lines with their times and, last, the
# forwarders' last lines; the test's own log holds every line. A command
# that fails (a client whose connection is refused) gives the same report
# as a failed check, naming the command.
#
#   readme_demo_report_test.sh [source-root]   (in a network namespace of
#                                               its own, where nothing
#                                               listens: netns_run.sh)
set -uo pipefail
root=${1:-"$(cd "$(dirname "$0")/../.." && pwd)"}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# What the suite keeps of a failed test: its first `head` lines and its last
# `ring` ones.
read -r head ring < <(sed -nE 's/.*awk -v head=([0-9]+) -v ring=([0-9]+) .*failed_tests\.awk.*/\1 \2/p' "$root/ward.sh")
[ -n "${ring:-}" ] || { echo "FAIL: ward.sh runs failed_tests.awk with no head and ring"; exit 1; }

# The logs of a demo that ran a while: the server's, the TV's (each line
# after the moment it came) and the forwarders'.
mkdir -p "$tmp/work/run"
seq -f 'server line %g' 1 900 >"$tmp/work/server.log"
for i in $(seq 1 230); do printf '%d.%06d tv line %d\n' $((1797490000 + i)) "$i" "$i"; done >"$tmp/work/tv.out"
seq -f 'forward line %g' 1 300 >"$tmp/work/run/forward.log"

# The test's way to end: each case a step of it that fails, after it wrote
# a line of its own.
steps=(
  'fail "a planted check"'
  'socat -u OPEN:/dev/null TCP:127.0.0.1:9'
)
for i in "${!steps[@]}"; do
  TZ=UTC bash -c 'set -euo pipefail
    work=$1
    . "$2/tests/e2e/readme_demo_report.sh"
    fail_on_error
    echo "the demo started"
    '"${steps[$i]}"'
    echo "the test went on"' test "$tmp/work" "$root" >"$tmp/out$i" 2>&1
  rc=$?
  [ "$rc" -eq 1 ] || fail "step '${steps[$i]}': ended with status $rc"
  # As CTest's log holds it.
  {
    printf '1/2 Testing: ReadmeDemoCommands\n1/2 Test: ReadmeDemoCommands\nCommand: "readme_demo_test.sh"\n'
    printf 'Directory: /build/tests/e2e\n"ReadmeDemoCommands" start time: Dec 17 08:20 UTC\nOutput:\n'
    printf -- '----------------------------------------------------------\n'
    cat "$tmp/out$i"
    printf '<end of output>\nTest time =  42.26 sec\n'
    printf -- '----------------------------------------------------------\nTest Failed.\n'
  } >"$tmp/LastTest$i.log"
  awk -v head="$head" -v ring="$ring" -f "$root/tests/harness/failed_tests.awk" "$tmp/LastTest$i.log" >"$tmp/ci$i"
done

# The last lines of each log, as the report gives them: the TV's each after
# its time of day.
{
  seq -f 'server line %g' 881 900
  for t in $(seq 211 230); do printf '%s.%06d tv line %d\n' "$(date -u -d "@$((1797490000 + t))" +%T)" "$t" "$t"; done
  seq -f 'forward line %g' 281 300
} >"$tmp/wanted"

# The failure, as the check or the trap of a failed command names it.
grep -qxF 'FAIL: a planted check' "$tmp/ci0" || fail "the CI log lacks the failed check"
grep -qE '^FAIL: `socat -u OPEN:/dev/null TCP:127.0.0.1:9` \(.* line [0-9]+\) ended with status 1$' "$tmp/ci1" ||
  fail "the CI log lacks the failed command"
grep -q 'Connection refused' "$tmp/ci1" || fail "the CI log lacks what the failed command said"
for i in "${!steps[@]}"; do
  grep -q 'the test went on' "$tmp/out$i" && fail "step '${steps[$i]}': the test went on"
  # In the CI log: the last lines of each log, in that order, the
  # forwarders' last.
  prev=0
  missing=()
  while IFS= read -r want; do
    at=$(grep -nxF -- "$want" "$tmp/ci$i" | head -n 1 | cut -d: -f1)
    if [ -z "$at" ]; then
      missing+=("$want")
    elif [ "$at" -lt "$prev" ]; then
      fail "step '${steps[$i]}': '$want' comes too early in the CI log"
    else
      prev=$at
    fi
  done <"$tmp/wanted"
  [ ${#missing[@]} -eq 0 ] ||
    fail "step '${steps[$i]}': the CI log lacks ${#missing[@]} of the logs' last lines: $(printf "'%s' " "${missing[@]:0:3}")..."
  last=$(grep -B 1 -xF '<end of output>' "$tmp/ci$i" | head -n 1)
  [ "$last" = 'forward line 300' ] || fail "step '${steps[$i]}': the CI log's report ends with '$last'"
  # The test's own log keeps every line.
  for n in 1 450 900; do grep -qxF "server line $n" "$tmp/out$i" || fail "step '${steps[$i]}': server line $n is lost"; done
  for n in 1 115 230; do grep -qE "^[0-9:]{8}\.[0-9]{6} tv line $n\$" "$tmp/out$i" || fail "step '${steps[$i]}': tv line $n is lost"; done
  for n in 1 150 300; do grep -qxF "forward line $n" "$tmp/out$i" || fail "step '${steps[$i]}': forward line $n is lost"; done
done
# The same report either way, apart from what names the failure.
report() { sed -n '/^FAIL: /,$p' "$1" | grep -v '^FAIL: '; }
cmp -s <(report "$tmp/out0") <(report "$tmp/out1") || fail "a failed command reports otherwise than a failed check"

if [ "$failed" -ne 0 ]; then
  for i in "${!steps[@]}"; do
    echo "--- the CI log of step '${steps[$i]}' ($(grep -c '' "$tmp/ci$i") lines), its last 60:"
    tail -n 60 "$tmp/ci$i"
  done
  exit 1
fi
echo "a failed check and a refused connection each reach the CI log in $(grep -c '' "$tmp/ci0") lines:" \
  "the failure, the server's, the TV's and the forwarders' last lines"
