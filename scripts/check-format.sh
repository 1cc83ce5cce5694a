#!/usr/bin/env bash
# Fails when a tracked C++ source differs from the house .clang-format. The whole tree was formatted
# once (see .git-blame-ignore-revs), so checking every file costs seconds and catches any change.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check-format: not a git checkout; nothing to check" >&2
  exit 0
fi

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.c')
if [ ${#files[@]} -eq 0 ]; then exit 0; fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "check-format: run 'clang-format -i' on the files above" >&2
  exit 1
fi
