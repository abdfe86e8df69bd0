#!/usr/bin/env bash
# Checks that every C++ file of the tree is laid out as .clang-format says, with the
# clang-format that scripts/install-deps.sh brings; names each file that is not. With --fix,
# lays them out in place instead.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ! command -v clang-format >/dev/null; then
  echo "clang-format is missing: run bash scripts/install-deps.sh test" >&2
  exit 1
fi
# The tracked files in a checkout; every file below the root elsewhere (an unpacked archive).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
else
  mapfile -t files < <(find . -path ./build -prune -o -path ./node_modules -prune -o \
    \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print)
fi
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1); then
  echo "Not laid out as .clang-format says (bash scripts/check-format.sh --fix lays them out):"
  printf '%s\n' "$report" | grep -oE '^[^:]+:[0-9]+:[0-9]+: error' | cut -d: -f1 | sort -u
  exit 1
fi
echo "${#files[@]} C++ files laid out as .clang-format says"
