#!/bin/bash
# Test of the installation-folder check (install_folder_check.sh) on a folder
# of its own: an untouched folder passes, and each way a test could touch
# the installation fails, naming the path.
#
#   tests/harness/install_folder_check_test.sh [source-root]
set -uo pipefail
root=${1:-"$(cd "$(dirname "$0")/../.." && pwd)"}
check="$root/tests/harness/install_folder_check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# A small installation: a picture, a state file, an empty flags folder.
fresh() {
  rm -rf "$work/kv742"
  mkdir -p "$work/kv742/reporting/blob" "$work/kv742/data" "$work/kv742/flags"
  printf 'PNG-0' >"$work/kv742/reporting/blob/0.png"
  printf '127.0.0\n' >"$work/kv742/data/subnet"
  touch -d '2026-01-01 00:00:00' "$work/kv742/reporting/blob/0.png" "$work/kv742/data/subnet"
}

# what the test does to the folder | the path the failure must name
# ("" for a change that must pass)
cases=(
  "true|"
  "cat \$d/data/subnet >/dev/null|"
  "printf X >\$d/reporting/blob/1.png|reporting/blob/1.png"
  "printf 'PNG-1' >\$d/reporting/blob/0.png; touch -d '2026-01-01 00:00:00' \$d/reporting/blob/0.png|reporting/blob/0.png"
  "rm \$d/data/subnet|data/subnet"
  "chmod 600 \$d/data/subnet|data/subnet"
  "touch \$d/flags/reboot; rm \$d/flags/reboot|flags"
  "mkdir \$d/py|kv742/py"
)
for c in "${cases[@]}"; do
  IFS='|' read -r action names <<<"$c"
  fresh
  "$check" snapshot "$work/snap" "$work/kv742" || { fail "snapshot failed"; continue; }
  d="$work/kv742" bash -c "d=\$d; $action"
  out=$("$check" compare "$work/snap" "$work/kv742" 2>&1)
  rc=$?
  if [ -z "$names" ]; then
    [ "$rc" -eq 0 ] || fail "'$action' left the folder unchanged but the check failed: $out"
  else
    [ "$rc" -ne 0 ] || fail "'$action' changed the folder but the check passed"
    grep -q -- "$names" <<<"$out" || fail "'$action': the failure does not name $names: $out"
  fi
done

# No installation before the run: creating one is a change.
rm -rf "$work/kv742"
"$check" snapshot "$work/snap" "$work/kv742"
"$check" compare "$work/snap" "$work/kv742" >/dev/null 2>&1 || fail "an absent folder that stays absent fails"
mkdir -p "$work/kv742/reporting/blob" && printf X >"$work/kv742/reporting/blob/0.png"
out=$("$check" compare "$work/snap" "$work/kv742" 2>&1) && fail "a folder created by the run passes"
grep -q 'reporting/blob/0.png' <<<"$out" || fail "the created picture is not named: $out"

# A file name with a newline cannot hide a change.
fresh
printf A >"$work/kv742/data/$(printf 'a\nb')"
"$check" snapshot "$work/snap" "$work/kv742"
printf B >"$work/kv742/data/$(printf 'a\nb')"
"$check" compare "$work/snap" "$work/kv742" >/dev/null 2>&1 && fail "a changed file whose name holds a newline passes"

[ "$failed" -eq 0 ] && echo "PASS"
exit "$failed"
