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

list() {
  if [ ! -e "$folder" ] && [ ! -L "$folder" ]; then
    echo "absent $folder"
    return
  fi
  # Null-separated so that no file name can break the listing. Under -L an
  # entry shows what its link leads to; -xtype l marks the links themselves.
  local errors
  errors=$(mktemp)
  {
    find -L "$folder" -printf '%y %m %U:%G %s %T@ %p\0' -xtype l -printf 'link %p\0' 2>"$errors" || true
  } | sort -z | while IFS= read -r -d '' entry; do
    case "$entry" in
      f\ *)
        path=${entry#* * * * * }
        sum=$(sha256sum -- "$path" 2>/dev/null | cut -d' ' -f1 || echo unreadable)
        printf '%s %s\n' "$entry" "$sum"
        ;;
      link\ *) printf '%s -> %s\n' "$entry" "$(readlink -- "${entry#link }" 2>/dev/null || echo unreadable)" ;;
      *) printf '%s\n' "$entry" ;;
    esac
  done
  # What find could not enter (a link loop, an unreadable folder) is part of
  # the picture: a loop made by the run shows here and nowhere else.
  sort "$errors"
  rm -f "$errors"
}

case "$what" in
  snapshot)
    mkdir -p "$(dirname "$file")"
    list >"$file"
    ;;
  compare)
    [ -f "$file" ] || { echo "install_folder_check: no snapshot $file" >&2; exit 2; }
    now=$(mktemp)
    trap 'rm -f "$now"' EXIT
    list >"$now"
    if ! cmp -s "$file" "$now"; then
      echo "FAIL: the test run changed the installation folder $folder (before: -, after: +):"
      diff "$file" "$now" | sed -n 's/^</-/p; s/^>/+/p' | head -n 50
      echo "A test or benchmark wrote there: give it folders of its own (Settings' roots) or run it in tests/harness/ns_run.sh."
      exit 1
    fi
    echo "install_folder_check: $folder unchanged"
    ;;
  *) sed -n '6,9p' "$0" >&2; exit 2 ;;
esac
