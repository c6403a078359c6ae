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
  rm -rf "$work/kv742" "$work/store"
  mkdir -p "$work/kv742/reporting/blob" "$work/kv742/data" "$work/kv742/flags"
  printf 'PNG-0' >"$work/kv742/reporting/blob/0.png"
  printf '127.0.0\n' >"$work/kv742/data/subnet"
  touch -d '2026-01-01 00:00:00' "$work/kv742/reporting/blob/0.png" "$work/kv742/data/subnet"
}
# The same installation kept elsewhere behind links, as on a controller
# whose folder, or its data/, lives on another disk: kv742 leads to
# store/kv1, its data/ to store/dat1 (a relative link), and data/ holds a
# link loop back to the installation. store/kv2 and store/dat2 are identical
# copies a link can be pointed to (a target of the same length).
linked() {
  fresh
  mkdir -p "$work/store"
  mv "$work/kv742" "$work/store/kv1"
  mv "$work/store/kv1/data" "$work/store/dat1"
  ln -s ../kv1 "$work/store/dat1/loop"
  ln -s ../dat1 "$work/store/kv1/data"
  ln -s store/kv1 "$work/kv742"
  cp -a "$work/store/kv1" "$work/store/kv2"
  cp -a "$work/store/dat1" "$work/store/dat2"
  touch -h -d '2026-01-01 00:00:00' "$work/kv742" "$work/store/"{kv1,kv2}/data "$work/store/"{dat1,dat2}/loop
}

# the fixture | what the test does to the folder (d: kv742, s: store) | the
# path the failure must name ("" for a change that must pass)
cases=(
  "fresh|true|"
  "fresh|cat \$d/data/subnet >/dev/null|"
  "fresh|printf X >\$d/reporting/blob/1.png|reporting/blob/1.png"
  "fresh|printf 'PNG-1' >\$d/reporting/blob/0.png; touch -d '2026-01-01 00:00:00' \$d/reporting/blob/0.png|reporting/blob/0.png"
  "fresh|rm \$d/data/subnet|data/subnet"
  "fresh|chmod 600 \$d/data/subnet|data/subnet"
  "fresh|touch \$d/flags/reboot; rm \$d/flags/reboot|flags"
  "fresh|mkdir \$d/py|kv742/py"
  "linked|true|"
  "linked|cat \$d/data/subnet \$d/reporting/blob/0.png >/dev/null|"
  "linked|printf 'PNG-1' >\$d/reporting/blob/0.png; touch -d '2026-01-01 00:00:00' \$d/reporting/blob/0.png|kv742/reporting/blob/0.png"
  "linked|printf '10.0.00\n' >\$s/dat1/subnet; touch -d '2026-01-01 00:00:00' \$s/dat1/subnet|kv742/data/subnet"
  "linked|printf X >\$d/data/flag|kv742/data/flag"
  "linked|ln -sfn ../dat2 \$s/kv1/data; touch -h -d '2026-01-01 00:00:00' \$s/kv1/data|kv742/data -> ../dat2"
  "linked|ln -sfn store/kv2 \$d; touch -h -d '2026-01-01 00:00:00' \$d|kv742 -> store/kv2"
  "linked|ln -s .. \$d/flags/up|kv742/flags/up"
)
for c in "${cases[@]}"; do
  IFS='|' read -r fixture action names <<<"$c"
  "$fixture"
  # A link loop must neither hang the check nor end it.
  timeout 60 "$check" snapshot "$work/snap" "$work/kv742" || { fail "$fixture: snapshot failed"; continue; }
  d="$work/kv742" s="$work/store" bash -c "$action"
  out=$(timeout 60 "$check" compare "$work/snap" "$work/kv742" 2>&1)
  rc=$?
  if [ -z "$names" ]; then
    [ "$rc" -eq 0 ] || fail "$fixture: '$action' left the folder unchanged but the check failed: $out"
  else
    [ "$rc" -eq 1 ] || fail "$fixture: '$action' changed the folder but the check ended with $rc: $out"
    grep -qF -- "$names" <<<"$out" || fail "$fixture: '$action': the failure does not name $names: $out"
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
