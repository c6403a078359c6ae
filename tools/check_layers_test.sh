#!/bin/bash
# Test of the layering check: it passes on the real tree, and on a copy of
# the tree it fails for each planted upward include (naming the file) and
# for a folder of sources it has no place for, while includes the table
# allows (downward ones, the harness in a test) leave the copy passing.
#
#   tools/check_layers_test.sh [source-root]
set -uo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
check="$root/tools/check_layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if ! out=$("$check" "$root" 2>&1); then
  fail "the real tree does not pass:"; echo "$out"
fi

# A copy of the sources only (no build trees).
(cd "$root" && find . -path './build*' -prune -o -path './.git' -prune -o -type f \( -name '*.cc' -o -name '*.h' \) -print0 |
  tar -cf - --null -T -) | (mkdir -p "$work/tree" && tar -xf - -C "$work/tree") ||
  { echo "FAIL: cannot copy the tree"; exit 1; }
tree="$work/tree"
"$check" "$tree" >/dev/null 2>&1 || fail "the copied tree does not pass"

# file | include planted | expected: pass, or fail
cases=(
  "state/calls.cc|interfaces/eventif.h|fail"
  "wire/serialize.cc|state/calls.h|fail"
  "platform/hv_queue.cc|wire/evtmsg.h|fail"
  "database/db_server.h|state/calls.h|fail"
  "screens/views.cc|pager/pager.h|fail"
  "panel/link.cc|state/calls.h|fail"
  "pushrelay/relay.cc|database/db_server.h|fail"
  "tools/modflash.cc|platform/debug_out.h|fail"
  "machines/machine_tables.cc|server/anything.h|fail"
  "state/calls.cc|tests/harness/test_support.h|fail"
  "wire/serialize.cc|machines/sm_generated.h|fail"
  "state/calls_test.cc|tests/harness/test_support.h|pass"
  "state/calls_test.cc|machines/sm_generated.h|pass"
  "wire/serialize_test.cc|machines/sm_generated.h|fail"
  "pager/pager_jobs.cc|state/calls.h|pass"
  "server/wardserver_main.cc|machines/sm_generated.h|pass"
)
# Each case costs a run of the check (bash and one grep) and no more: the
# file is kept and put back by bash, the output read by bash.
for c in "${cases[@]}"; do
  IFS='|' read -r file include want <<<"$c"
  target="$tree/$file"
  [ -f "$target" ] || { fail "$file: no such file in the tree"; continue; }
  saved=
  IFS= read -r -d '' saved <"$target"
  printf '#include "%s"\n' "$include" >>"$target"
  out=$("$check" "$tree" 2>&1); rc=$?
  printf '%s' "$saved" >"$target"
  if [ "$want" = fail ]; then
    named=
    while IFS= read -r line; do
      [[ "$line" =~ ^"$file":[0-9]*:\ .*"${include%%/*}"/ ]] && named=1
    done <<<"$out"
    if [ "$rc" -eq 0 ]; then
      fail "$file including $include passed"
    elif [ -z "$named" ]; then
      fail "$file including $include failed without naming it: $out"
    fi
  elif [ "$rc" -ne 0 ]; then
    fail "$file including $include failed: $out"
  fi
done

# A new folder of sources must first get its place in the table.
mkdir -p "$tree/newlib" && echo 'int x;' >"$tree/newlib/x.cc"
if out=$("$check" "$tree" 2>&1) || [[ $'\n'"$out" != *$'\n'newlib/* ]]; then
  fail "a folder outside the table passed: $out"
fi

[ "$failed" -eq 0 ] && echo "layering check test: all cases as expected"
exit "$failed"
