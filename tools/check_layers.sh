#!/bin/bash
# The layering check: every project folder may include its own headers and
# those of the folders below it, never one above. Fails (exit 1) naming each
# upward include as file:line; a folder holding sources that the table below
# does not name fails too, so a new folder gets its place in the order.
#
#   tools/check_layers.sh [source-root]     (default: this script's tree)
#
# Includes are read as written: '#include "<folder>/...".
set -euo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"

# What each folder's own sources may include, besides the folder itself.
# Order: platform < wire < database < state < interfaces | screens | pager
#        < machines < server; the display client, the push relay and the
#        field tools are programs of their own that link only what is named.
declare -A allowed=(
  [platform]=""
  [wire]="platform"
  [database]="wire platform"
  [state]="database wire platform"
  [interfaces]="state database wire platform"
  [screens]="state database wire platform"
  [pager]="state database wire platform"
  [machines]="interfaces screens pager state database wire platform"
  [server]="machines interfaces screens pager state database wire platform"
  [panel]="wire platform"
  [pushrelay]="wire platform"
  [tools]=""
)
# Tests of a folder (*_test.cc, *_test.h, test helpers) also use the test
# harness; the state processor's and the screens' tests run the real
# machine tables their binaries link.
declare -A test_extra=(
  [state]="machines"
  [screens]="machines"
)
# Above every layer, checked by nobody: they may include anything.
top="bench fuzz tests"

is_test_file() {
  case "${1##*/}" in
    *_test.cc | *_test.h | *_test_util.h | *test_support.h | test_*.h) return 0 ;;
  esac
  return 1
}

known=" ${!allowed[*]} $top "
failures=0

for dir in */; do
  dir=${dir%/}
  case " $top " in *" $dir "*) continue ;; esac
  case "$dir" in build* | cmake | data) continue ;; esac
  [ -n "${allowed[$dir]+set}" ] && continue
  if [ -n "$(find "$dir" -type f \( -name '*.cc' -o -name '*.h' \) -print -quit)" ]; then
    echo "$dir/: a folder of sources not in the layer table of tools/check_layers.sh"
    failures=$((failures + 1))
  fi
done

# One grep over every layer's folder, its lines taken apart by bash: a grep
# and a sed for each folder made the check's test too slow for a loaded
# machine. The lines come from a here-string, which bash reads in blocks.
dirs=()
for dir in "${!allowed[@]}"; do
  [ -d "$dir" ] || continue
  dirs+=("$dir")
done
hits=
if [ "${#dirs[@]}" -gt 0 ]; then
  hits=$(grep -rnE --include='*.cc' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' \
         "${dirs[@]}") || true
fi
while IFS=: read -r file line text; do
  [ -n "$file" ] || continue
  dir=${file%%/*} target=${text#*\"} && target=${target%%/*}
  case "$known" in *" $target "*) ;; *) continue ;; esac  # not a project folder
  case " $dir ${allowed[$dir]} " in *" $target "*) continue ;; esac
  if is_test_file "$file"; then
    case " tests ${test_extra[$dir]:-} " in *" $target "*) continue ;; esac
  fi
  echo "$file:$line: $dir/ may not include $target/ (allowed: ${allowed[$dir]:-nothing})"
  failures=$((failures + 1))
done <<<"$hits"

if [ "$failures" -gt 0 ]; then
  echo "layering check: $failures upward include(s) or unplaced folder(s)"
  exit 1
fi
echo "layering check: every include points down"
