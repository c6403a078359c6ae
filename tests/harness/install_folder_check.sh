#!/bin/bash
# The suite must leave the machine's installation folder as it found it: a
# controller that runs the tests keeps its database pictures, state files
# and programs. CTest takes a snapshot before the first test and compares
# after the last (the fixture InstallFolder, which every test requires).
#
#   install_folder_check.sh snapshot FILE [FOLDER]   record FOLDER into FILE
#   install_folder_check.sh compare FILE [FOLDER]    fail, naming each path,
#                                                    when FOLDER differs
#
# FOLDER defaults to /usr/local/kv742. A folder that is not there is recorded
# as absent, so creating it is a change too. Each entry is recorded by type,
# mode, owner, size, modification time and, for a file, its content's hash.
# Symbolic links are followed, FOLDER itself and its data/ included (a
# controller may keep them on another disk), and each link's target is
# recorded, so a file changed behind a link or a link pointed elsewhere is a
# change. A link loop is recorded as find reports it and not entered.
set -euo pipefail
export LC_ALL=C
what=${1:-}
file=${2:-}
folder=${3:-/usr/local/kv742}
[ -n "$what" ] && [ -n "$file" ] || { sed -n '6,9p' "$0" >&2; exit 2; }

# The whole picture takes a handful of processes, however many entries the
# folder holds: one find for the listing, one sort, and one sha256sum (and
# one readlink, when there are links) for each command line's worth of
# names. A process per entry made the check too slow on a loaded machine.
shopt -s lastpipe

# Runs "$@" on the names in the array "batch", as many to a command line as
# fit, and appends the NUL-separated records it prints to the array "out".
# Fails when any run fails.
batch_out() {
  local i=0 n=${#batch[@]} bytes args rc=0
  while [ "$i" -lt "$n" ]; do
    args=() bytes=0
    while [ "$i" -lt "$n" ] && [ "$bytes" -lt 65536 ]; do
      args+=("${batch[i]}")
      bytes=$((bytes + ${#batch[i]} + 1))
      i=$((i + 1))
    done
    "$@" -- "${args[@]}" 2>/dev/null | mapfile -d '' -O "${#out[@]}" out || rc=1
  done
  return "$rc"
}

# The picture of the folder, a line to the array "picture".
list() {
  picture=()
  if [ ! -e "$folder" ] && [ ! -L "$folder" ]; then
    picture=("absent $folder")
    return
  fi
  # Null-separated so that no file name can break the listing. Under -L an
  # entry shows what its link leads to; -xtype l marks the links themselves.
  # What find could not enter (a link loop, an unreadable folder) is part of
  # the picture: a loop made by the run shows there and nowhere else. Its
  # messages follow every entry, in order, each marked by a leading "~".
  # They pass through a file beside FILE (left there: removing it would
  # take a process of its own), which is cheaper than a subshell.
  local entries=() lines=() errors=$file.find-errors line i j
  find -L "$folder" -printf '%y %m %U:%G %s %T@ %p\0' -xtype l -printf 'link %p\0' 2>"$errors" |
    sort -z | mapfile -d '' entries || true
  mapfile -t lines <"$errors"
  # Seldom more than a few: sorted in place by insertion.
  for ((i = 1; i < ${#lines[@]}; i++)); do
    line=${lines[i]}
    for ((j = i; j > 0; j--)); do
      [[ "${lines[j - 1]}" > "$line" ]] || break
      lines[j]=${lines[j - 1]}
    done
    lines[j]=$line
  done
  for line in "${lines[@]}"; do entries+=("~$line"); done

  # Each file's content hash and each link's target, all in one pass.
  local entry path files=() links=() batch out
  for entry in "${entries[@]}"; do
    case "$entry" in
      f\ *) files+=("${entry#* * * * * }") ;;
      link\ *) links+=("${entry#link }") ;;
    esac
  done
  local -A sum=() target=()
  batch=("${files[@]}") out=()
  batch_out sha256sum -z || true  # an unreadable file has no line
  for entry in "${out[@]}"; do sum[${entry#*  }]=${entry%%  *}; done
  # readlink prints nothing for a link it cannot read, so its lines match
  # the names only when it read every one; else it reads them one by one.
  batch=("${links[@]}") out=()
  if batch_out readlink -z && [ "${#out[@]}" -eq "${#links[@]}" ]; then
    for i in "${!links[@]}"; do target[${links[i]}]=${out[i]}; done
  else
    for path in "${links[@]}"; do target[$path]=$(readlink -- "$path" 2>/dev/null) || true; done
  fi

  for entry in "${entries[@]}"; do
    case "$entry" in
      f\ *) path=${entry#* * * * * } && picture+=("$entry ${sum[$path]:-unreadable}") ;;
      link\ *) path=${entry#link } && picture+=("$entry -> ${target[$path]:-unreadable}") ;;
      \~*) picture+=("${entry#\~}") ;;
      *) picture+=("$entry") ;;
    esac
  done
}

case "$what" in
  snapshot)
    case "$file" in */*) [ -d "${file%/*}/" ] || mkdir -p "${file%/*}" ;; esac
    list
    printf '%s\n' "${picture[@]}" >"$file"
    ;;
  compare)
    [ -f "$file" ] || { echo "install_folder_check: no snapshot $file" >&2; exit 2; }
    list
    printf -v now '%s\n' "${picture[@]}"
    before=
    IFS= read -r -d '' before <"$file" || true
    if [ "$before" != "$now" ]; then
      echo "FAIL: the test run changed the installation folder $folder (before: -, after: +):"
      diff --old-line-format='- %L' --new-line-format='+ %L' --unchanged-line-format='' "$file" - <<<"${now%$'\n'}" |
        mapfile -n 50 -t shown || true
      printf '%s\n' "${shown[@]}"
      echo "A test or benchmark wrote there: give it folders of its own (Settings' roots) or run it in tests/harness/ns_run.sh."
      exit 1
    fi
    echo "install_folder_check: $folder unchanged"
    ;;
  *) sed -n '6,9p' "$0" >&2; exit 2 ;;
esac
