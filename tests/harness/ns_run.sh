#!/bin/bash
# Runs a command the way the real programs must be tested: in a private mount,
# network and process namespace, loopback only, with a tmpfs over
# /usr/local/kv742 (state, flag and resource files), an empty tmpfs over
# /usr/local/bin (where a test installs its stand-in programs), a tmpfs over
# /run/screen (the sessions of the programs the server starts) and a temporary
# working directory. The host never sees a file, a packet or a process: every
# process started inside ends with the command.
#
#   ns_run.sh [--host-network] [--forward PORT]... [--subnet TEXT] [--workdir DIR] [--copy FILE]... [--] command [args]
#
#   --host-network keep the machine's network; the files, sounds and
#                  processes stay private all the same
#   --forward PORT pass TCP connections to 127.0.0.1:PORT of the machine on to
#                  127.0.0.1:PORT inside (the demo of ./ward.sh run, whose
#                  clients connect from the machine's own terminals): only
#                  this machine reaches the port, nothing else inside is
#                  reachable; the port must be free on the machine
#   --subnet TEXT  write TEXT to /usr/local/kv742/data/subnet ("127.0.0" sends
#                  presence broadcasts to 127.0.0.255 on loopback)
#   --workdir DIR  run in DIR instead of a fresh temporary directory
#   --copy FILE    copy FILE into the working directory first
#
# Inside, WARD_NS_WORKDIR names the working directory.
set -euo pipefail
if [ "${WARD_NS_INNER:-}" != 1 ]; then
  net=--net
  forwards=()
  args=("$@")
  for ((i = 0; i < ${#args[@]}; i++)); do
    case "${args[$i]}" in
      --host-network) net="" ;;
      --forward) forwards+=("${args[$((i + 1))]:-}"); i=$((i + 1)) ;;
      --subnet | --workdir | --copy) i=$((i + 1)) ;;
      *) break ;;
    esac
  done
  user=(--user --map-root-user)
  [ "$(id -u)" != 0 ] || user=()
  if [ ${#forwards[@]} -eq 0 ]; then
    exec unshare "${user[@]}" --mount $net --pid --mount-proc --fork --propagation private -- \
      env WARD_NS_INNER=1 "$0" "$@"
  fi
  # Each forwarded port: a listener on the machine's loopback that passes
  # every connection through a socket file to a relay inside, which connects
  # to the port on the namespace's loopback. Unix sockets cross the network
  # namespace; nothing on the machine's other addresses reaches the port.
  [ -n "$net" ] || { echo "ns_run.sh: --forward needs a network of its own (no --host-network)" >&2; exit 2; }
  relay=$(mktemp -d /tmp/ward-forward.XXXXXX)
  listeners=()
  stop_listeners() {
    local pid
    for pid in "${listeners[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${listeners[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf -- "$relay"
  }
  trap stop_listeners EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  for port in "${forwards[@]}"; do
    case "$port" in '' | *[!0-9]*) echo "ns_run.sh: --forward needs a port number, not '$port'" >&2; exit 2 ;; esac
    if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
      echo "ns_run.sh: TCP port $port is taken on this machine (another demo running?)" >&2
      exit 1
    fi
    socat "TCP4-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$relay/$port" 2>/dev/null &
    listeners+=($!)
  done
  rc=0
  unshare "${user[@]}" --mount --net --pid --mount-proc --fork --propagation private -- \
    env WARD_NS_INNER=1 WARD_NS_RELAY="$relay" "$0" "$@" || rc=$?
  exit $rc
fi
unset WARD_NS_INNER
relay=${WARD_NS_RELAY:-}
unset WARD_NS_RELAY

host_network=""
forward=()
subnet=""
workdir=""
copies=()
while [ $# -gt 0 ]; do
  case "$1" in
    --host-network) host_network=1; shift ;;
    --forward) forward+=("$2"); shift 2 ;;
    --subnet) subnet="$2"; shift 2 ;;
    --workdir) workdir="$2"; shift 2 ;;
    --copy) copies+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "ns_run.sh: no command" >&2; exit 2; }

[ -n "$host_network" ] || ip link set lo up
# The inside ends of the forwarded ports (see --forward above); they end
# with the namespace.
if [ -n "$relay" ]; then
  for port in "${forward[@]}"; do
    socat "UNIX-LISTEN:$relay/$port,fork,unlink-early" "TCP4:127.0.0.1:$port" 2>/dev/null &
  done
fi

root=/usr/local/kv742
saved=""
if [ -d "$root" ]; then
  mount -t tmpfs -o mode=0755 tmpfs "$root"
else
  # No install here: put a tmpfs over /usr/local and bind its old entries
  # back, so the directory is created only inside this namespace.
  saved=$(mktemp -d /tmp/ward-usrlocal.XXXXXX)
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
recorder=$(mktemp /tmp/ward-sound.XXXXXX)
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
  workdir=$(mktemp -d /tmp/ward-work.XXXXXX)
  cleanup="$workdir"
fi
for f in "${copies[@]}"; do
  cp -- "$f" "$workdir/"
done
cd "$workdir"
export WARD_NS_WORKDIR="$workdir"
set +e
"$@"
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
