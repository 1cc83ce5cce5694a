#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each over its corpus in fuzz/corpus/.
#   bash scripts/fuzz.sh [seconds per target, default 5] [target name filter]
# New inputs go to build/fuzz/found/<target>/, crashes to build/fuzz/crashes/<target>/; the
# corpus in the repository is only read. Keep a crashing input in the corpus once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-5}"
filter="${2:-}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

status=0
while IFS='=' read -r target corpus; do
  [ -n "$target" ] || continue
  if [ -n "$filter" ] && [[ "$target" != *"$filter"* ]]; then continue; fi
  found="build/fuzz/found/$target"
  crashes="build/fuzz/crashes/$target"
  mkdir -p "$found" "$crashes"
  echo "fuzz: $target for ${seconds}s"
  if ! "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$found" "$corpus" \
      > "build/fuzz/$target.log" 2>&1; then
    echo "fuzz: $target failed; see build/fuzz/$target.log and $crashes/" >&2
    tail -n 40 "build/fuzz/$target.log" >&2
    status=1
  fi
done < build/fuzz/fuzzers.txt
exit "$status"
