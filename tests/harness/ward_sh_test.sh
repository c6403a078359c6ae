#!/bin/bash
# What ward.sh checks before a long preparation, on a copy of the script
# beside no sources (a build that starts fails at once), with a dpkg-query
# that takes every package for installed but those a case names, and an
# apt-get that only notes it was called:
# - ./ward.sh build without the packages that building the tests needs names
#   them and the command that installs them, and stops before cmake;
# - ./ward.sh run with ports of the demo taken names each of them and stops
#   before the packages and the build.
#
#   ward_sh_test.sh SOURCE   (in a network namespace of its own:
#                             tests/harness/netns_run.sh)
set -euo pipefail
top=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/ward-sh.XXXXXX)
takers=()
cleanup() {
  local pid
  for pid in "${takers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${takers[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf -- "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

mkdir -p "$work/bin"
cat >"$work/bin/dpkg-query" <<EOF
#!/bin/bash
# The last argument is the package asked for.
if grep -qxF -- "\${!#}" "$work/missing"; then exit 1; fi
printf 'install ok installed'
EOF
cat >"$work/bin/apt-get" <<EOF
#!/bin/bash
echo "apt-get \$*" >>"$work/apt"
exit 1
EOF
chmod 0755 "$work/bin/dpkg-query" "$work/bin/apt-get"

# A fresh copy of the script and the demo's runner for each case.
fresh_tree() {
  rm -rf -- "$work/tree" "$work/apt"
  mkdir -p "$work/tree/tests/harness"
  cp "$top/ward.sh" "$work/tree/"
  cp "$top/tests/harness/demo_run.sh" "$top/tests/harness/ns_run.sh" "$work/tree/tests/harness/"
}
ward() {  # command: its output in $work/out, its status in $rc
  rc=0
  PATH="$work/bin:$PATH" timeout 60 "$work/tree/ward.sh" "$@" >"$work/out" 2>&1 || rc=$?
}

# ./ward.sh build. Each row: the packages missing, the line that names them
# (none: the check passes and cmake runs).
while IFS='|' read -r missing named; do
  fresh_tree
  printf '%s\n' $missing >"$work/missing"
  ward build
  if [ -n "$named" ]; then
    [ "$rc" -eq 1 ] || fail "build without $missing: status $rc: $(cat "$work/out")"
    grep -qxF -- "$named" "$work/out" || fail "build without $missing does not name them: $(cat "$work/out")"
    grep -qF -- './ward.sh deps installs them' "$work/out" ||
      fail "build without $missing does not say what installs them: $(cat "$work/out")"
    ! grep -qi cmake "$work/out" || fail "build without $missing ran cmake: $(cat "$work/out")"
    [ ! -e "$work/tree/build" ] || fail "build without $missing made a build folder"
  else
    ! grep -q 'not installed' "$work/out" || fail "build with every package refused: $(cat "$work/out")"
    grep -q 'CMakeLists.txt' "$work/out" || fail "build with every package did not reach cmake: $(cat "$work/out")"
  fi
  [ ! -e "$work/apt" ] || fail "build installed packages: $(cat "$work/apt")"
  echo "build, missing '$missing': $(head -n 1 "$work/out")"
done <<'ROWS'
libgtest-dev libgmock-dev|ward.sh: building the tests needs packages that are not installed: libgtest-dev libgmock-dev
libsqlite3-dev|ward.sh: building the tests needs packages that are not installed: libsqlite3-dev
|
ROWS

# ./ward.sh run with two of the demo's ports taken on the machine's loopback.
: >"$work/missing"
for port in 50061 50070; do
  socat "TCP4-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" /dev/null &
  takers+=($!)
done
end=$((SECONDS + 10))
until [ "$(ss -Hltn | grep -cE ':(50061|50070) ')" -eq 2 ]; do
  [ "$SECONDS" -lt "$end" ] || fail "the ports could not be taken: $(ss -Hltn)"
  sleep 0.1
done
fresh_tree
ward run
[ "$rc" -eq 1 ] || fail "run with its ports taken: status $rc: $(cat "$work/out")"
[ "$(cat "$work/out")" = "ns_run.sh: TCP port(s) taken on this machine: 50061 50070" ] ||
  fail "run with its ports taken did not name them, and them alone, first: $(cat "$work/out")"
[ ! -e "$work/tree/build" ] || fail "run built before it named the taken ports"
[ ! -e "$work/apt" ] || fail "run installed packages before it named the taken ports: $(cat "$work/apt")"
echo "run, ports taken: $(cat "$work/out")"
echo "PASS"
