#!/bin/bash
# Test of what the suite prints for its failed tests (failed_tests.awk on
# CTest's log): a failed test's assertions reach the output even when the
# test logged tens of thousands of lines around them, the output stays
# short, a short failed test is printed whole and a passed one not at all.
#
#   tests/harness/failed_tests_test.sh [source-root]
set -uo pipefail
root=${1:-"$(cd "$(dirname "$0")/../.." && pwd)"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# A log of three tests as CTest writes it: one passed, one failed amid a
# flood of log lines, one failed in a few lines.
{
  printf '1/3 Testing: Quiet.Passes\n1/3 Test: Quiet.Passes\nOutput:\n'
  for i in $(seq 1 300); do echo "PASSED-TEST-LINE $i"; done
  printf '<end of output>\nTest Passed.\n'

  printf '2/3 Testing: ModbusBusTest.Flood\n2/3 Test: ModbusBusTest.Flood\nOutput:\n'
  printf '[ RUN      ] ModbusBusTest.Flood\n'
  for i in $(seq 1 100); do echo "early line $i"; done
  printf '/src/interfaces/modbus_test.cc:912: Failure\nValue of: log.Contains(c.why)\n  Actual: false\nExpected: true\n'
  printf 'Google Test trace:\n/src/interfaces/modbus_test.cc:820: Modbus: module 80 has more than 262144 bytes waiting\n'
  yes 'AttemptSend: module 80 not connected!' | head -n 45000
  printf '/src/interfaces/modbus_test.cc:930: Failure\nExpected equality of these values:\n  log.Count(away)\n'
  printf '    Which is: 2\n  step.lines\n    Which is: 1\n'
  yes 'AttemptSend: module 80 not connected!' | head -n 45000
  printf '[  FAILED  ] ModbusBusTest.Flood (35012 ms)\n'
  for i in $(seq 1 400); do echo "late line $i"; done
  printf '<end of output>\nTest time =  35.02 sec\nTest Failed.\n'

  printf '3/3 Testing: Short.Fails\n3/3 Test: Short.Fails\nOutput:\n'
  printf '/src/panel/options_test.cc:20: Failure\nExpected equality of these values:\n  1\n  2\n'
  printf '<end of output>\nTest Failed.\n'
} >"$work/LastTest.log"

out=$(awk -v head=40 -v ring=200 -f "$root/tests/harness/failed_tests.awk" "$work/LastTest.log")
for line in \
  '/src/interfaces/modbus_test.cc:912: Failure' \
  'Value of: log.Contains(c.why)' \
  '  Actual: false' \
  'Expected: true' \
  '/src/interfaces/modbus_test.cc:820: Modbus: module 80 has more than 262144 bytes waiting' \
  '/src/interfaces/modbus_test.cc:930: Failure' \
  '    Which is: 2' \
  '    Which is: 1' \
  '[  FAILED  ] ModbusBusTest.Flood (35012 ms)' \
  '2/3 Testing: ModbusBusTest.Flood' \
  'late line 400' \
  '3/3 Testing: Short.Fails' \
  '/src/panel/options_test.cc:20: Failure'; do
  grep -qxF -- "$line" <<<"$out" || fail "not printed: $line"
done
grep -q 'PASSED-TEST-LINE' <<<"$out" && fail "a passed test's output is printed"
lines=$(wc -l <<<"$out")
[ "$lines" -lt 600 ] || fail "$lines lines printed for two failed tests"
# The first assertion comes before the second, as in the log.
first=$(grep -nF 'modbus_test.cc:912: Failure' <<<"$out" | cut -d: -f1)
second=$(grep -nF 'modbus_test.cc:930: Failure' <<<"$out" | cut -d: -f1)
[ -n "$first" ] && [ -n "$second" ] && [ "$first" -lt "$second" ] || fail "the assertions are out of order"

if [ "$failed" -ne 0 ]; then
  echo "--- printed ($lines lines) ---"
  head -n 120 <<<"$out"
  exit 1
fi
echo "failed test output: both assertions amid 90000 log lines printed in $lines lines"
