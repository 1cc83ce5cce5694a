#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each over its corpus in fuzz/corpus/.
#   bash scripts/fuzz.sh [seconds per target, default 5] [target name filter] [targets at once, default 1]
# New inputs go to build/fuzz/found/<target>/, crashes to build/fuzz/crashes/<target>/; the
# corpus in the repository is only read. Keep a crashing input in the corpus once it is fixed.
# Several targets at once run at low priority, so that a shared machine stays usable.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-5}"
filter="${2:-}"
parallel="${3:-1}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

run_target() {
  local target="$1" corpus="$2"
  local found="build/fuzz/found/$target" crashes="build/fuzz/crashes/$target"
  mkdir -p "$found" "$crashes"
  echo "fuzz: $target for ${seconds}s"
  if ! nice -n 10 "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$found" "$corpus" \
      > "build/fuzz/$target.log" 2>&1; then
    echo "fuzz: $target failed; see build/fuzz/$target.log and $crashes/" >&2
    tail -n 40 "build/fuzz/$target.log" >&2
    return 1
  fi
}

status=0
running=0
while IFS='=' read -r target corpus; do
  [ -n "$target" ] || continue
  if [ -n "$filter" ] && [[ "$target" != *"$filter"* ]]; then continue; fi
  if [ "$running" -ge "$parallel" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_target "$target" "$corpus" &
  running=$((running + 1))
done < build/fuzz/fuzzers.txt
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit "$status"
