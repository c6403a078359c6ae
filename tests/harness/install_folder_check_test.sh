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

# The fixtures are made once and each case works on a copy of its own (one
# cp), so that the test's cost is the check's own.
#
# A small installation: a picture, a state file, an empty flags folder.
mkdir -p "$work/fresh/kv742/reporting/blob" "$work/fresh/kv742/data" "$work/fresh/kv742/flags"
printf 'PNG-0' >"$work/fresh/kv742/reporting/blob/0.png"
printf '127.0.0\n' >"$work/fresh/kv742/data/subnet"
touch -d '2026-01-01 00:00:00' "$work/fresh/kv742/reporting/blob/0.png" "$work/fresh/kv742/data/subnet"
# The same installation kept elsewhere behind links, as on a controller
# whose folder, or its data/, lives on another disk: kv742 leads to
# store/kv1, its data/ to store/dat1 (a relative link), and data/ holds a
# link loop back to the installation. store/kv2 and store/dat2 are identical
# copies a link can be pointed to (a target of the same length). cp -a keeps
# the links as links, with their times.
mkdir -p "$work/linked/store"
cp -a "$work/fresh/kv742" "$work/linked/store/kv1"
mv "$work/linked/store/kv1/data" "$work/linked/store/dat1"
ln -s ../kv1 "$work/linked/store/dat1/loop"
ln -s ../dat1 "$work/linked/store/kv1/data"
ln -s store/kv1 "$work/linked/kv742"
cp -a "$work/linked/store/kv1" "$work/linked/store/kv2"
cp -a "$work/linked/store/dat1" "$work/linked/store/dat2"
touch -h -d '2026-01-01 00:00:00' "$work/linked/kv742" "$work/linked/store/"{kv1,kv2}/data "$work/linked/store/"{dat1,dat2}/loop
# A copy of fixture $1 in a folder of its own: $d is its installation
# folder, $s its store (if any), $snap its snapshot. The cases' actions,
# run by eval, read $d and $s.
n=0
copy() {
  n=$((n + 1))
  cp -a "$work/$1" "$work/case$n"
  # shellcheck disable=SC2034
  d="$work/case$n/kv742" s="$work/case$n/store" snap="$work/case$n.snap"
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
  copy "$fixture"
  # A link loop must not end the check (find reports it without entering:
  # nothing can hang, and the test's own time-out would catch it).
  "$check" snapshot "$snap" "$d" || { fail "$fixture: snapshot failed"; continue; }
  eval "$action"
  out=$("$check" compare "$snap" "$d" 2>&1)
  rc=$?
  if [ -z "$names" ]; then
    [ "$rc" -eq 0 ] || fail "$fixture: '$action' left the folder unchanged but the check failed: $out"
  else
    [ "$rc" -eq 1 ] || fail "$fixture: '$action' changed the folder but the check ended with $rc: $out"
    [[ "$out" == *"$names"* ]] || fail "$fixture: '$action': the failure does not name $names: $out"
  fi
done

# No installation before the run: creating one is a change.
d="$work/absent/kv742" snap="$work/absent.snap"
"$check" snapshot "$snap" "$d"
"$check" compare "$snap" "$d" >/dev/null 2>&1 || fail "an absent folder that stays absent fails"
mkdir -p "$d/reporting/blob" && printf X >"$d/reporting/blob/0.png"
out=$("$check" compare "$snap" "$d" 2>&1) && fail "a folder created by the run passes"
[[ "$out" == *reporting/blob/0.png* ]] || fail "the created picture is not named: $out"

# A file name with a newline cannot hide a change, even one of its content
# alone.
copy fresh
printf A >"$d/data/"$'a\nb'
touch -d '2026-01-01 00:00:00' "$d/data/"$'a\nb' "$d/data"
"$check" snapshot "$snap" "$d"
printf B >"$d/data/"$'a\nb'
touch -d '2026-01-01 00:00:00' "$d/data/"$'a\nb'
"$check" compare "$snap" "$d" >/dev/null 2>&1 && fail "a changed file whose name holds a newline passes"

[ "$failed" -eq 0 ] && echo "PASS"
exit "$failed"
