#!/bin/bash
# The format check: every C++ source of the project (*.h, *.cc, outside the
# build folders) matches .clang-format.
#
#   tests/format/check_format.sh            check; names each file that differs
#   tests/format/check_format.sh --list     print the files that differ now
#                                           (one a line)
#   CLANG_FORMAT=clang-format-14 ...        another clang-format binary
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cf=${CLANG_FORMAT:-clang-format}
list_only=0
[ "${1:-}" = "--list" ] && list_only=1
if ! command -v "$cf" >/dev/null; then
  echo "format check: $cf not found (./ward.sh deps installs clang-format)"
  exit 1
fi
cd "$root"
mapfile -t files < <(find . \( -name 'build*' -o -name '.git' \) -prune -o -type f \( -name '*.h' -o -name '*.cc' \) -print |
                     sed 's|^\./||' | LC_ALL=C sort)

# Runs clang-format once over the given files and prints the name of each
# file it would change.
differing() {
  [ $# -gt 0 ] || return 0
  "$cf" --dry-run "$@" 2>&1 | sed -n 's/^\(.*\):[0-9]*:[0-9]*: \(warning\|error\): code should be clang-formatted.*/\1/p' | uniq
}

if [ "$list_only" = 1 ]; then
  differing "${files[@]}" | LC_ALL=C sort -u
  exit 0
fi

mapfile -t bad < <(differing "${files[@]}" | LC_ALL=C sort -u)
echo "format check: ${#files[@]} files checked"
for f in "${bad[@]}"; do
  echo "format check: $f differs from .clang-format; the first changes:"
  "$cf" --dry-run "$f" 2>&1 | head -n 12
done
[ ${#bad[@]} -eq 0 ] || echo "format check: run '$cf -i <file>' on the files above"
[ ${#bad[@]} -eq 0 ]
