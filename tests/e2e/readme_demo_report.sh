# shellcheck shell=bash
# The failure report of readme_demo_test.sh, sourced by it (and by
# readme_demo_report_test.sh, on logs of its own). It reads the logs of the
# test's folder $work: server.log (the server's output), tv.out (each line
# the TV got after the moment it came: seconds, microseconds) and
# run/forward.log (what the demo's port forwarders said: a connection they
# lost, which the one-shot clients do not show).
#
# The report gives each log whole, so the test's log (LastTest.log) keeps
# everything. Of a failed test the suite's output (./ward.sh test, the CI
# log) keeps the first lines and the last ones (tests/harness/
# failed_tests.awk, 200 of them): so each log's earlier lines come first
# and, together at the end, the failure again with the last lines of each,
# the server's, the TV's and, last, the forwarders'.

# How many lines of each log the end of the report holds: together, with
# their titles, well within the 200 the CI log keeps.
report_server_lines=70
report_tv_lines=40
report_forward_lines=60

# Each line with the moment it arrived as the time of day, as the
# forwarders' log gives it.
clock() { awk '{t = $1; sub(/^[^ ]* /, ""); printf "%s.%s %s\n", strftime("%T", int(t)), substr(t, index(t, ".") + 1), $0}'; }

# A log's lines but its last `keep`, or those last ones, under a title.
report_part() {  # earlier|last file keep title
  local n
  n=$(grep -c '' "$2" 2>/dev/null) || n=0
  if [ "$1" = earlier ]; then
    [ "$n" -gt "$3" ] || return 0
    echo "--- $4, its first $((n - $3)) lines (its last $3 at the end):"
    head -n "$((n - $3))" "$2"
  elif [ "$n" -gt "$3" ]; then
    echo "--- $4, its last $3 lines of $n:"
    tail -n "$3" "$2"
  else
    echo "--- $4, its $n lines:"
    cat "$2" 2>/dev/null
  fi
}

fail() {
  trap - ERR
  set +e
  echo "FAIL: $*"
  # The logs as they are now (the demo still runs): the two parts of each
  # must meet.
  local at="$work/report"
  mkdir -p "$at"
  cat "$work/server.log" >"$at/server" 2>/dev/null
  clock <"$work/tv.out" >"$at/tv" 2>/dev/null
  cat "$work/run/forward.log" >"$at/forward" 2>/dev/null
  local part
  for part in earlier last; do
    [ "$part" = earlier ] || echo "FAIL: $*"
    report_part "$part" "$at/server" "$report_server_lines" "the server's output"
    report_part "$part" "$at/tv" "$report_tv_lines" "the TV's lines, each after the time it came"
    report_part "$part" "$at/forward" "$report_forward_lines" "the port forwarders' log"
  done
  exit 1
}

# From here on a command of the test that fails (a client whose connection
# is refused) ends it with the same report as a failed check, naming the
# command.
fail_on_error() {
  set -E
  trap 'failed_command $? "$BASH_COMMAND" "${BASH_SOURCE[0]:-$0}" "$LINENO"' ERR
}
failed_command() {  # status command file line
  fail "\`$2\` (${3##*/} line $4) ended with status $1"
}
