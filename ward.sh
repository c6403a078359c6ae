#!/bin/bash
# Build, test and run the system on Debian 12 (as root, or with sudo for the
# package step).
#
#   ./ward.sh run      install what building and running need, build the five
#                      programs, start wardserver on the demo database
#   ./ward.sh test     install packages (test tools too), build everything, run
#                      every test: the suite, the suite again under
#                      AddressSanitizer+UBSan, each fuzzer briefly, and the
#                      Windows field tools' cross build
#   ./ward.sh programs install what building and running need, build the five
#                      programs only (build/bin/), start nothing
#   ./ward.sh deps     install the Debian packages only
#   ./ward.sh build    build everything (build/) without installing (names what is missing)
#   ./ward.sh asan     sanitizer build (build-asan/) and its suite
#   ./ward.sh tsan     thread-sanitizer build (build-tsan/) and its suite
#   ./ward.sh fuzz [s] fuzz targets (build-fuzz/), s seconds each (default 20)
#   ./ward.sh bench    benchmarks (build/bench)
#   ./ward.sh soak [m] the demo care home under calls, faults, pages, reconnects and
#                      restarts for m minutes (default 30), then its figures
#   ./ward.sh windows [build]
#                      echoresponder.exe and modflash.exe for Windows (build-windows/bin),
#                      then their tests under Wine; "build": the .exe files only
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# What building and running the five programs need ...
run_packages=(
  build-essential cmake ninja-build pkg-config git
  iproute2 util-linux
  libsdl2-dev libsdl2-net-dev libsdl2-image-dev libsdl2-ttf-dev libsdl2-mixer-dev libsdl2-gfx-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libavahi-client-dev avahi-daemon socat xxd
  alsa-utils
  fonts-roboto-unhinted xdg-utils
  xvfb
  screen
)
# ... what building the tests and benchmarks needs besides ...
build_packages=(libgtest-dev libgmock-dev libsqlite3-dev)
# ... and what the tests, sanitizers, fuzzers and benchmarks need besides.
test_packages=(
  "${build_packages[@]}"
  clang libclang-rt-14-dev clang-format
  libbenchmark-dev
  python3-zeroconf
  python3-h2 python3-jwt python3-cryptography nghttp2-server nghttp2-client openssl
  redis-server redis-tools
  xdotool imagemagick
)

sudo_cmd() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# Leaves the services the given packages brought with them disabled: they
# are for the tests' own namespaces (avahi-daemon) or one benchmark
# (redis-server), never to start with the machine. Works with systemd and
# without it (a container, a CI runner).
disable_services() {
  local p path unit
  for p in "$@"; do
    while read -r path; do
      unit=${path##*/}
      case "$path" in
        */systemd/system/*.service|*/systemd/system/*.socket|*/systemd/system/*.path)
          case "$unit" in *@*) continue ;; esac
          if command -v systemctl >/dev/null 2>&1; then
            sudo_cmd systemctl disable --quiet "$unit" 2>/dev/null || true
          fi
          if command -v deb-systemd-helper >/dev/null 2>&1; then
            sudo_cmd deb-systemd-helper disable "$unit" >/dev/null 2>&1 || true
          fi
          ;;
        /etc/init.d/*)
          if command -v update-rc.d >/dev/null 2>&1; then
            sudo_cmd update-rc.d "$unit" disable >/dev/null 2>&1 || true
          fi
          ;;
      esac
    done < <(dpkg -L "$p" 2>/dev/null)
  done
}

# Prints those of the given packages that are not installed, one a line.
missing_packages() {  # packages...
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

deps() {  # packages...
  local missing=()
  mapfile -t missing < <(missing_packages "$@")
  if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get update
    # Daemons in the list (avahi-daemon) are for the tests' own namespaces:
    # none may start in the machine's own namespace on install.
    local policy=/usr/sbin/policy-rc.d added=""
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\nexit 101\n' | sudo_cmd tee "$policy" >/dev/null
      sudo_cmd chmod 755 "$policy"
      added=1
    fi
    local before after new=()
    before=$(dpkg-query -W -f='${Package} ${Status}\n' 2>/dev/null | awk '/install ok installed/{print $1}' | sort)
    sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    [ -z "$added" ] || sudo_cmd rm -f "$policy"
    # Only what this install added (dependencies too): a service the machine
    # already had stays as its owner set it.
    after=$(dpkg-query -W -f='${Package} ${Status}\n' 2>/dev/null | awk '/install ok installed/{print $1}' | sort)
    mapfile -t new < <(comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after"))
    [ ${#new[@]} -eq 0 ] || disable_services "${new[@]}"
  fi
}

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# A build of the tests installs nothing: when a package that building them
# needs besides the programs' is missing (a machine set up by ./ward.sh run
# or programs has the programs' packages only), it names them and the
# command that installs them, and stops before cmake would.
need_build_packages() {
  local missing=()
  command -v dpkg-query >/dev/null 2>&1 || return 0  # not Debian: cmake says what it misses
  mapfile -t missing < <(missing_packages "${build_packages[@]}")
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "ward.sh: building the tests needs packages that are not installed: ${missing[*]}" >&2
  echo "ward.sh: ./ward.sh deps installs them (as root); ./ward.sh programs builds the five programs without them" >&2
  exit 1
}

# Everything: programs, tests, benchmarks, soak.
build() {
  need_build_packages
  configure build -DWARD_TESTS=ON -DWARD_BENCH=ON
  cmake --build build -j "$jobs"
}

programs=(wardserver wardpanel pushrelay echoresponder modflash)

# The five programs and what they need at run time, nothing else. A build
# folder that already has the tests keeps them (they are only not built)
# while their packages are there; without them (a build/ of ./ward.sh build
# or windows on a machine with the programs' packages only) it drops them.
build_programs() {
  if [ -f build/CMakeCache.txt ] && configure build 2>/dev/null; then :; else
    configure build -DWARD_TESTS=OFF -DWARD_BENCH=OFF
  fi
  cmake --build build -j "$jobs" --target "${programs[@]}"
}

suite() {  # dir, extra ctest arguments...
  # Most of the suite's time is end-to-end tests waiting on real time
  # (minutes of paging, reconnects, rates), not on a core: four slots per
  # core, at most 8; an end-to-end test takes two. More than four of those
  # at once (each a server, screens under Xvfb, peers) starves their
  # screenshots even on more cores.
  local parallel=$((jobs * 4))
  [ "$parallel" -le 8 ] || parallel=8
  local rc=0
  local dir=$1; shift
  (cd "$dir" && ctest -j "$parallel" --output-on-failure --timeout 300 "$@") | tail -n 40 || rc=$?
  if [ "$rc" -ne 0 ] && [ -f "$dir/Testing/Temporary/LastTest.log" ]; then
    # The short tail above names the failures; their own output follows:
    # each failed test's first lines, a ring of its last ones and, from
    # between, every failed assertion with its message, however much the
    # test logged around it.
    awk -v head=40 -v ring=200 -f "$top/tests/harness/failed_tests.awk" "$dir/Testing/Temporary/LastTest.log"
  fi
  return "$rc"
}

asan() {
  need_build_packages
  configure build-asan -DWARD_SANITIZE=ON -DWARD_BENCH=OFF
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 suite build-asan
}

# Tests left out of the race-detector run: each asks for a rate of work its
# 5-15 times slower code cannot give, so it would fail on time alone.
#   WardpanelLoad.*: twenty full screens a second for a minute, every poll
#     answered within a second: a poll waited longer there.
tsan_skip='WardpanelLoad\.'

tsan() {
  need_build_packages
  configure build-tsan -DWARD_TSAN=ON -DWARD_BENCH=OFF
  cmake --build build-tsan -j "$jobs"
  # Reports about libraries outside the project are listed, with why, in
  # the suppressions file.
  TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/harness/tsan.supp" \
    suite build-tsan -E "$tsan_skip"
}

fuzz_one() {  # binary, seconds, report file: one target in a folder of its own
  local bin=$1 seconds=$2 report=$3
  local name corpus run log rc=0
  name=$(basename "$bin" _fuzz)
  corpus="$top/fuzz/corpus/$name"
  run=$(mktemp -d)
  mkdir "$run/corpus"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$run/corpus"/
  log="$run/log"
  (cd "$run" && "$top/$bin" -max_total_time="$seconds" -print_final_stats=1 corpus >"$log" 2>&1) || rc=$?
  {
    echo "fuzz: $name for ${seconds}s"
    if [ "$rc" -ne 0 ]; then
      tail -n 40 "$log"
    else
      grep -v '^stat::' "$log" | tail -n 3
      echo "fuzz: $name $(sed -n 's/^stat::average_exec_per_sec: *//p' "$log") inputs/s, $(grep -o 'cov: [0-9]*' "$log" | tail -n 1)"
    fi
  } >"$report"
  rm -rf "$run"
  return "$rc"
}

fuzz() {
  local seconds=${1:-20}
  configure build-fuzz -DWARD_FUZZ=ON -DWARD_TESTS=OFF -DWARD_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  cmake --build build-fuzz -j "$jobs" --target fuzz_targets
  local bins=()
  for bin in build-fuzz/fuzz/*_fuzz; do
    [ -x "$bin" ] && bins+=("$bin")
  done
  [ ${#bins[@]} -gt 0 ] || { echo "fuzz: no targets"; return 0; }
  # One target per core at a time: each still gets its whole time.
  local reports failed=0 i=0
  reports=$(mktemp -d)
  while [ "$i" -lt ${#bins[@]} ]; do
    local pids=() names=()
    while [ ${#pids[@]} -lt "$jobs" ] && [ "$i" -lt ${#bins[@]} ]; do
      fuzz_one "${bins[$i]}" "$seconds" "$reports/$i" &
      pids+=($!)
      names+=("$i")
      i=$((i + 1))
    done
    for k in "${!pids[@]}"; do
      wait "${pids[$k]}" || failed=1
      cat "$reports/${names[$k]}"
    done
  done
  rm -rf "$reports"
  return "$failed"
}

bench() {
  build
  # Like the suite, the benchmarks leave the machine's installation as they
  # found it.
  local snapshot
  snapshot=$(mktemp)
  tests/harness/install_folder_check.sh snapshot "$snapshot"
  for bin in build/bench/*_bench; do
    [ -x "$bin" ] && "$bin"
  done
  local rc=0
  tests/harness/install_folder_check.sh compare "$snapshot" || rc=$?
  rm -f "$snapshot"
  return "$rc"
}

soak() {
  local minutes=${1:-30}
  need_build_packages
  configure build -DWARD_TESTS=ON
  cmake --build build -j "$jobs" --target ward_soak
  tests/harness/ns_run.sh "$top/build/tests/soak/ward_soak" "$minutes" ${2:+"$2"}
}

# The field tools for the technician's Windows PC: cross-built with
# MinGW-w64, each a static .exe in build-windows/bin; their tests run the
# Windows builds under Wine inside the namespace harness.
windows() {
  local only_build=${1:-}
  # The cross build's own tests use the test framework's sources; the Wine
  # tests are built in build/, with the programs' packages and the framework.
  local want=(g++-mingw-w64-x86-64 mingw-w64-x86-64-dev libgtest-dev)
  [ "$only_build" = build ] || want+=(wine64 libgmock-dev "${run_packages[@]}")
  deps "${want[@]}"
  configure build-windows -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake"
  cmake --build build-windows -j "$jobs"
  [ "$only_build" != build ] || return 0
  configure build -DWARD_TESTS=ON
  cmake --build build -j "$jobs" --target windows_tests
  tests/harness/ns_run.sh "$top/build/tests/windows/windows_tests"
}

# The demo (tests/harness/demo_run.sh): the programs installed into a
# private /usr/local/kv742, the server in build/run/ on the demo database, in
# the project's namespace with a network of its own; its console and event
# port are reached from this machine's loopback only. Its ports are checked
# before the packages and the build: a taken one is named at once.
run() {
  build_programs
  exec tests/harness/demo_run.sh "$top/build" "$top/build/run"
}

case "${1:-}" in
  deps) deps "${run_packages[@]}" "${test_packages[@]}" ;;
  build) build ;;
  programs) deps "${run_packages[@]}"; build_programs ;;
  run) tests/harness/demo_run.sh --check-ports; deps "${run_packages[@]}"; run ;;
  test)
    stage() { echo "== $1 (${SECONDS}s)"; }
    stage deps; deps "${run_packages[@]}" "${test_packages[@]}"
    stage build; build
    stage suite; suite build
    stage sanitizers; asan
    stage fuzz; fuzz 20
    # The Wine tests would take CI past its time on two cores: the cross
    # build only here, the tests with ./ward.sh windows.
    stage windows; windows build
    stage done
    ;;
  asan) asan ;;
  tsan) tsan ;;
  fuzz) fuzz "${2:-20}" ;;
  bench) bench ;;
  soak) soak "${2:-30}" "${3:-}" ;;
  windows) windows "${2:-}" ;;
  *) sed -n '2,23p' "$0"; exit 2 ;;
esac
