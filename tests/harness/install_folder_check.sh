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
set -euo pipefail
what=${1:-}
file=${2:-}
folder=${3:-/usr/local/kv742}
[ -n "$what" ] && [ -n "$file" ] || { sed -n '6,9p' "$0" >&2; exit 2; }

list() {
  if [ ! -e "$folder" ] && [ ! -L "$folder" ]; then
    echo "absent $folder"
    return
  fi
  # Null-separated so that no file name can break the listing.
  find "$folder" -printf '%y %m %U:%G %s %T@ %p\0' | sort -z | while IFS= read -r -d '' entry; do
    case "$entry" in
      f\ *)
        path=${entry#* * * * * }
        sum=$(sha256sum -- "$path" 2>/dev/null | cut -d' ' -f1 || echo unreadable)
        printf '%s %s\n' "$entry" "$sum"
        ;;
      *) printf '%s\n' "$entry" ;;
    esac
  done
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
