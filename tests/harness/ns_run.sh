#!/bin/bash
# Runs a command the way the real programs must be tested: in a private mount,
# network and process namespace, loopback only, with a tmpfs over
# /usr/local/kv742 (state, flag and resource files), an empty tmpfs over
# /usr/local/bin (where a test installs its stand-in programs), a tmpfs over
# /run/screen (the sessions of the programs the server starts) and a temporary
# working directory. The host never sees a file, a packet or a process: every
# process started inside ends with the command.
#
#   ns_run.sh [--host-network] [--forward PORT]... [--forward-log FILE] [--subnet TEXT] [--workdir DIR] [--copy FILE]...
#             [--] command [args]
#   ns_run.sh --check-forwards --forward PORT...
#
#   --host-network keep the machine's network; the files, sounds and
#                  processes stay private all the same
#   --forward PORT pass TCP connections to 127.0.0.1:PORT of the machine on to
#                  127.0.0.1:PORT inside (the demo of ./ward.sh run, whose
#                  clients connect from the machine's own terminals): only
#                  this machine reaches the port, nothing else inside is
#                  reachable; the port must be free on the machine, and
#                  is freed when this script ends, however it ends (a KILL
#                  to it alone or to its group included). A forwarder that
#                  ends while the command runs (a fork that failed on a
#                  loaded machine) is started again: 0.2 s after one that
#                  had run 10 s or more; after one that could not start
#                  (its port taken, its folder removed), twice as late each
#                  time up to 60 s, and this script's standard error says
#                  once which port and why
#   --forward-log FILE
#                  append what the forwarders of --forward say (each error,
#                  each restart), each line with its time, to FILE rather
#                  than dropping it; a FILE past 1 MiB at the start keeps
#                  its last 256 KiB
#   --check-forwards only check that the --forward ports are free, as a run
#                  does first (each taken one named, status 1), and run
#                  nothing: a caller can check before a long preparation
#   --subnet TEXT  write TEXT to /usr/local/kv742/data/subnet ("127.0.0" sends
#                  presence broadcasts to 127.0.0.255 on loopback)
#   --workdir DIR  run in DIR instead of a fresh temporary directory
#   --copy FILE    copy FILE into the working directory first
#
# The command ends with this script, however it ends. TERM and HUP to it are
# passed on to the command as TERM, INT as INT, and it waits for the command.
# Killed alone (KILL), it cannot wait: the command gets TERM at once, and
# KILL if it still runs 30 s later (a server saves in that grace). A KILL to
# its whole group reaches the command itself. Once the command has ended,
# whatever else runs inside is ended with the namespace.
#
# Inside, WARD_NS_WORKDIR names the working directory. (For a test of them,
# WARD_NS_GRACE shortens the grace and WARD_NS_FORWARD_BACKOFF the longest
# wait between two starts of a forwarder, in seconds.)
set -euo pipefail
tmp=${TMPDIR:-/tmp}
# A signal that comes while this script sets up is kept and passed on once
# the command runs (inside, this script is the namespace's first process,
# which loses a signal it has no handler for).
pending=""
trap 'pending=TERM' TERM HUP
trap 'pending=INT' INT

# Runs a command in the background and waits for it, passing on TERM and HUP
# (a kill, a closed terminal or a lost session) as TERM and INT as INT to the
# process the first argument names ("self": the command; "child": the
# command's own child, the namespace's first process behind unshare, which
# itself ignores both). Waiting in the foreground would hold a signal back
# until the command ended. The command keeps the standard input and the
# default INT and QUIT that a background command would lose; unshare ignores
# HUP as it does TERM and INT, so it stays until the namespace has ended.
# The command does not get the lifeline (below): outside, this script alone
# holds its writing end; inside, this script alone reads it.
# Inside ("self"), the end of the lifeline means the runner has gone without
# a word (killed alone): the command gets TERM, and KILL after the grace.
run_passing_signals() {  # self|child command...
  local whom=$1 pid target rc=0 hup=--default-signal=HUP watcher="" timer=""
  shift
  [ "$whom" = self ] || hup=--ignore-signal=HUP
  if [ "$whom" = self ] && read -r -t 0 -u "$lifeline"; then
    echo "ns_run.sh: the runner has ended; the command is not started" >&2
    return 1
  fi
  env --default-signal=INT,QUIT "$hup" "$@" <&0 {lifeline}<&- &
  pid=$!
  # Inside, the watcher of the lifeline and the grace's timer tell this
  # script by a signal it traps (as the namespace's first process, it
  # takes no other); "wait -n" would miss a command that ended while a trap
  # ran.
  if [ "$whom" = self ]; then
    trap 'runner_gone' USR1
    trap 'echo "ns_run.sh: the command still ran $grace s after TERM: KILL" >&2; kill -KILL "$pid" 2>/dev/null || true' USR2
    { read -r -u "$lifeline" _ || kill -USR1 $$; } &
    watcher=$!
  fi
  runner_gone() {
    echo "ns_run.sh: the runner has ended; the command gets TERM, and KILL if it still runs in $grace s" >&2
    kill -TERM "$pid" 2>/dev/null || true
    { sleep "$grace" && kill -USR2 $$; } &
    timer=$!
  }
  pass() {
    target=$pid
    local tries=50
    while [ "$whom" = child ] && [ "$tries" -gt 0 ]; do
      target=$(cat "/proc/$pid/task/$pid/children" 2>/dev/null || true)
      target=${target%% *}
      [ -z "$target" ] || break
      target=$pid
      tries=$((tries - 1))
      sleep 0.1
    done
    kill "-$1" "$target" 2>/dev/null || true
  }
  trap 'pass TERM' TERM HUP
  trap 'pass INT' INT
  # One that came before the command started.
  [ -z "$pending" ] || pass "$pending"
  while :; do
    wait "$pid" && rc=0 || rc=$?
    # A signal ends the wait early; the command may still run.
    kill -0 "$pid" 2>/dev/null || break
  done
  # A signal passed on late must not cut the clean-up after it short.
  trap '' TERM HUP INT USR1 USR2
  for target in $watcher $timer; do kill "$target" 2>/dev/null || true; done
  return "$rc"
}

# The keeper of the port forwarders (see --forward below), one each side.
# Outside ("out") it runs in a session of its own, so no signal to the
# runner's group or terminal reaches it: it makes their folder, starts a
# listener for each port, names the folder on its standard output and ends
# it all once its standard input, a pipe only the runner writes to, closes:
# whether the runner ends in its own time, by a signal it handles or killed
# outright. Inside ("in") it listens on the folder's socket files, in a
# session of its own too (a Ctrl-C to the runner's group does not end its
# listeners), and ends with the namespace.
if [ -n "${WARD_NS_FORWARDS:-}" ]; then
  side=$WARD_NS_FORWARDS
  log=${WARD_NS_FORWARD_LOG:-/dev/null}
  relay=${WARD_NS_RELAY:-}
  # The longest wait between two starts of a listener that cannot start, in
  # tenths of a second (a test shortens it).
  cap=$((${WARD_NS_FORWARD_BACKOFF:-60} * 10))
  unset WARD_NS_FORWARDS WARD_NS_FORWARD_LOG WARD_NS_RELAY WARD_NS_FORWARD_BACKOFF
  watcher=""
  declare -A listeners=()  # listener's pid -> its port
  declare -A wait10=() since=() told=()  # port -> next wait (tenths of a s), start, said why
  declare -A where=([out]="on the machine's loopback" [in]="inside, on its socket file")
  # A line of the log, with its time as socat gives it.
  note() {
    local now=$EPOCHREALTIME
    printf '%(%Y/%m/%d %H:%M:%S)T.%s forward-%s: %s\n' "${now%.*}" "${now#*.}" "$side" "$*" >>"$log"
  }
  # A listener forks a child for each connection and leaves it running when
  # it ends itself: a child whose listener ends first goes to the machine's
  # init, running on or as a zombie until the init reaps it. So the
  # connections' children are ended first and reaped by their listener,
  # then the listener. A listener's children are read without a fork (one
  # can take tens of milliseconds on a small machine; the port is taken till
  # the listener ends). KILL, as socat keeps nothing: the log gets no line
  # of an ordinary stop.
  children_of() { kids=""; read -r kids <"/proc/$1/task/$1/children" 2>/dev/null || true; }
  stop_listeners() {
    local pid child kids end
    trap '' TERM HUP INT
    [ -z "$watcher" ] || kill "$watcher" 2>/dev/null || true
    for pid in "${!listeners[@]}"; do
      children_of "$pid"
      for child in $kids; do kill -KILL "$child" 2>/dev/null || true; done
    done
    for pid in "${!listeners[@]}"; do
      end=$((SECONDS + 5))
      while children_of "$pid"; [ -n "$kids" ] && [ "$SECONDS" -lt "$end" ]; do sleep 0.01; done
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
    [ -z "$watcher" ] || wait "$watcher" 2>/dev/null || true
    [ "$side" != out ] || [ -z "$relay" ] || rm -rf -- "$relay"
  }
  # A listener starts after the given wait, read from a pipe that never
  # speaks rather than slept by a child: it ends at once when stopped.
  listen() {  # port wait-in-tenths
    local port=$1 pause=$2
    if [ "$side" = out ]; then
      set -- "TCP4-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$relay/$port"
    else
      set -- "UNIX-LISTEN:$relay/$port,fork" "TCP4:127.0.0.1:$port"
    fi
    {
      [ "$pause" = 0 ] || read -r -t "$((pause / 10)).$((pause % 10))" -u "$nap" _ || true
      # The socket file of a listener before this one (unlinked only then:
      # socat warns of one that is not there).
      [ "$side" = out ] || [ ! -e "$relay/$port" ] || set -- "$1,unlink-early" "$2"
      exec socat -d -lu "-lpforward-$side" "$@" 2>>"$log"
    } &
    listeners[$!]=$port
    since[$port]=$((EPOCHSECONDS + pause / 10))
  }
  # A listener ends by itself only on an error: a fork for a connection that
  # failed on a loaded machine ends it for good, or it cannot start (its
  # port taken by another program, its folder removed). It is started
  # again, so the port does not stay dead while the command runs: soon
  # after one that had run a while, less and less often (up to the cap)
  # after one that ended at once, which the runner's output names, once.
  ended_listener() {  # pid status
    local port=${listeners[$1]:-} why
    [ -n "$port" ] || return 0
    unset "listeners[$1]"
    if [ $((EPOCHSECONDS - since[$port])) -ge 10 ]; then
      wait10[$port]=2
      told[$port]=""
    elif [ "$2" -le 128 ] && [ -z "${told[$port]:-}" ]; then
      told[$port]=1
      why=""
      [ ! -f "$log" ] || why=$(grep -a "forward-$side\[$1\] E " "$log" 2>/dev/null | tail -n 1 || true)
      why=${why#* E }
      echo "ns_run.sh: the forwarder of port $port (${where[$side]}) cannot listen: ${why:-its listener ended with status $2}; it is tried again, less and less often, at least every $((cap / 10)) s" >&"$say"
    fi
    note "the listener of port $port ended; it is started again in $((wait10[$port] / 10)).$((wait10[$port] % 10)) s"
    listen "$port" "${wait10[$port]}"
    wait10[$port]=$((wait10[$port] * 2 > cap ? cap : wait10[$port] * 2))
  }
  trap stop_listeners EXIT
  trap 'exit 0' TERM HUP INT
  # The standard error is the runner's: it gets what the runner says, and
  # not the shell's notes of listeners that were killed.
  exec {say}>&2 2>/dev/null
  fifo=$(mktemp -u "$tmp/ward-nap.XXXXXX")
  mkfifo -m 0600 "$fifo"
  exec {nap}<>"$fifo"
  rm -f -- "$fifo"
  [ -n "$relay" ] || relay=$(mktemp -d "$tmp/ward-forward.XXXXXX")
  for port in "$@"; do
    wait10[$port]=2
    listen "$port" 0
  done
  if [ "$side" = out ]; then
    printf '%s\n' "$relay"
    # Nothing comes through the pipe: its reader ends when it closes. (A job
    # in the background reads /dev/null unless told otherwise.)
    exec {pipe}<&0
    { read -r _ <&"$pipe" || true; } &
    watcher=$!
    exec {pipe}<&-
  fi
  # "wait -n" misses a job that ended while a command ran in the foreground
  # (the look into the log): a sweep after each end finds those.
  while :; do
    ended=""
    wait -n -p ended && status=0 || status=$?
    ended=${ended:-}
    [ -n "$ended" ] && [ "$ended" != "$watcher" ] || exit 0
    ended_listener "$ended" "$status"
    [ -z "$watcher" ] || kill -0 "$watcher" 2>/dev/null || exit 0
    for pid in "${!listeners[@]}"; do
      kill -0 "$pid" 2>/dev/null && continue
      wait "$pid" 2>/dev/null && status=0 || status=$?
      ended_listener "$pid" "$status"
    done
  done
fi

if [ "${WARD_NS_INNER:-}" != 1 ]; then
  net=--net
  forwards=()
  check_only=""
  forward_log=/dev/null
  args=("$@")
  for ((i = 0; i < ${#args[@]}; i++)); do
    case "${args[$i]}" in
      --host-network) net="" ;;
      --check-forwards) check_only=1 ;;
      --forward) forwards+=("${args[$((i + 1))]:-}"); i=$((i + 1)) ;;
      --forward-log) forward_log=${args[$((i + 1))]:-/dev/null}; i=$((i + 1)) ;;
      --subnet | --workdir | --copy) i=$((i + 1)) ;;
      *) break ;;
    esac
  done
  user=(--user --map-root-user)
  [ "$(id -u)" != 0 ] || user=()
  relay=""
  [ -z "$check_only" ] || [ ${#forwards[@]} -gt 0 ] || exit 0
  if [ ${#forwards[@]} -gt 0 ]; then
    [ -n "$net" ] || { echo "ns_run.sh: --forward needs a network of its own (no --host-network)" >&2; exit 2; }
    taken=()
    for port in "${forwards[@]}"; do
      case "$port" in '' | *[!0-9]*) echo "ns_run.sh: --forward needs a port number, not '$port'" >&2; exit 2 ;; esac
      if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then taken+=("$port"); fi
    done
    if [ ${#taken[@]} -gt 0 ]; then
      echo "ns_run.sh: TCP port(s) taken on this machine: ${taken[*]}" >&2
      exit 1
    fi
    [ -z "$check_only" ] || exit 0
  fi
  # Each forwarded port: a listener on the machine's loopback that passes
  # every connection through a socket file to a relay inside, which connects
  # to the port on the namespace's loopback. Unix sockets cross the network
  # namespace; nothing on the machine's other addresses reaches the port.
  # The listeners are the keeper's (above), out of this group and session;
  # at its end this script closes the keeper's pipe and waits until the
  # keeper has ended them, so none goes to the machine's init. Bash passes a
  # coprocess's pipe to no command it runs (the command inside included):
  # only this script holds it, and a kill of this script alone or of its
  # group closes it all the same.
  keeper=""
  alive=""
  stop_forwarders() {
    [ -n "$keeper" ] || return 0
    exec {alive}>&-
    wait "$keeper" 2>/dev/null || true
  }
  trap stop_forwarders EXIT
  if [ ${#forwards[@]} -gt 0 ]; then
    # The log keeps its last 256 KiB once it has passed 1 MiB (cut here, at
    # the start: a log of a long run may pass it till the next one).
    if [ -f "$forward_log" ] && [ "$(stat -c %s -- "$forward_log")" -gt 1048576 ]; then
      tail -c 262144 -- "$forward_log" | tail -n +2 >"$forward_log.cut" && mv -f -- "$forward_log.cut" "$forward_log"
    fi
    coproc forwarders { exec setsid env WARD_NS_FORWARDS=out WARD_NS_FORWARD_LOG="$forward_log" "$0" "${forwards[@]}"; }
    keeper=$forwarders_PID
    alive=${forwarders[1]}
    read -r relay <&"${forwarders[0]}" || true
    [ -n "$relay" ] || { echo "ns_run.sh: the port forwarders did not start" >&2; exit 1; }
  fi
  # The lifeline: a pipe whose writing end this script alone holds (and
  # never writes on); its reading end goes to the namespace's first
  # process. Its end tells the inside that this script has ended, however
  # it ended: a KILL to it alone leaves unshare waiting for the namespace,
  # but the command still ends, after the grace at most.
  fifo=$(mktemp -u "$tmp/ward-lifeline.XXXXXX")
  mkfifo -m 0600 "$fifo"
  exec {lifeline}<>"$fifo" {lifeline_end}<"$fifo"
  rm -f -- "$fifo"
  rc=0
  run_passing_signals child unshare "${user[@]}" --mount $net --pid --mount-proc --fork --propagation private -- \
    env WARD_NS_INNER=1 WARD_NS_RELAY="$relay" WARD_NS_LIFELINE="$lifeline_end" "$0" "$@" || rc=$?
  exit $rc
fi
unset WARD_NS_INNER
# The system's fixed ports (module bus, presence, code update, console,
# event port, RTP proxy).
reserved_ports=50050-50053,50060-50061,50070,50222-50223
relay=${WARD_NS_RELAY:-}
unset WARD_NS_RELAY
lifeline=$WARD_NS_LIFELINE
unset WARD_NS_LIFELINE
grace=${WARD_NS_GRACE:-30}
unset WARD_NS_GRACE

host_network=""
forward=()
forward_log=/dev/null
subnet=""
workdir=""
copies=()
while [ $# -gt 0 ]; do
  case "$1" in
    --host-network) host_network=1; shift ;;
    --forward) forward+=("$2"); shift 2 ;;
    --forward-log) forward_log="$2"; shift 2 ;;
    --subnet) subnet="$2"; shift 2 ;;
    --workdir) workdir="$2"; shift 2 ;;
    --copy) copies+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "ns_run.sh: no command" >&2; exit 2; }

if [ -z "$host_network" ]; then
  ip link set lo up
  # No client socket of a test may take one of the system's fixed ports as
  # its own (an ephemeral port is drawn from 32768 up): a server started
  # after it could not listen there.
  echo "$reserved_ports" >/proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null || true
fi
# The inside ends of the forwarded ports (see --forward above), kept like the
# outside ends; they end with the namespace.
if [ -n "$relay" ]; then
  setsid env WARD_NS_FORWARDS=in WARD_NS_RELAY="$relay" WARD_NS_FORWARD_LOG="$forward_log" "$0" "${forward[@]}" </dev/null {lifeline}<&- &
fi

root=/usr/local/kv742
saved=""
if [ -d "$root" ]; then
  mount -t tmpfs -o mode=0755 tmpfs "$root"
else
  # No install here: put a tmpfs over /usr/local and bind its old entries
  # back, so the directory is created only inside this namespace.
  saved=$(mktemp -d "$tmp/ward-usrlocal.XXXXXX")
  mount --bind /usr/local "$saved"
  mount -t tmpfs -o mode=0755 tmpfs /usr/local
  for entry in "$saved"/* "$saved"/.[!.]*; do
    [ -e "$entry" ] || continue
    name=$(basename "$entry")
    if [ -L "$entry" ]; then cp -P -- "$entry" "/usr/local/$name"; continue; fi
    if [ -d "$entry" ]; then mkdir "/usr/local/$name"; else touch "/usr/local/$name"; fi
    mount --bind "$entry" "/usr/local/$name"
  done
  mkdir "$root"
fi
mkdir -p "$root/data" "$root/flags" "$root/resources/sounds" "$root/reporting/blob"
if [ -d /usr/local/bin ]; then
  mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin
elif [ -n "$saved" ]; then
  mkdir /usr/local/bin
fi
if [ -d /run/screen ]; then
  mount -t tmpfs -o mode=1777 tmpfs /run/screen
elif [ -d /run ]; then
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -m 1777 /run/screen
fi
if [ -n "$subnet" ]; then
  printf '%s\n' "$subnet" > "$root/data/subnet"
fi

# No test sounds or changes the machine's volume: the sound devices are
# hidden and the players only write their command lines, one a line, to
# $root/sound_commands.
if [ -d /dev/snd ]; then mount -t tmpfs -o mode=0755 tmpfs /dev/snd; fi
recorder=$(mktemp "$tmp/ward-sound.XXXXXX")
cat > "$recorder" <<'RECORDER'
#!/bin/sh
line="${0##*/}"
for arg in "$@"; do line="$line $arg"; done
printf '%s\n' "$line" >> /usr/local/kv742/sound_commands
RECORDER
chmod 0755 "$recorder"
for player in /usr/bin/aplay /usr/bin/amixer; do
  if [ -e "$player" ]; then mount --bind "$recorder" "$player"; fi
done

cleanup=""
if [ -z "$workdir" ]; then
  workdir=$(mktemp -d "$tmp/ward-work.XXXXXX")
  cleanup="$workdir"
fi
for f in "${copies[@]}"; do
  cp -- "$f" "$workdir/"
done
cd "$workdir"
export WARD_NS_WORKDIR="$workdir"
set +e
run_passing_signals self "$@"
rc=$?
set -e
[ -n "$cleanup" ] && rm -rf -- "$cleanup"
for player in /usr/bin/aplay /usr/bin/amixer; do umount -l "$player" 2>/dev/null || true; done
rm -f -- "$recorder"
if [ -n "$saved" ]; then
  cd /
  umount -l /usr/local || true
  umount -l "$saved" || true
  rmdir "$saved" || true
fi
exit $rc
