#!/usr/bin/env bash
# Installs what is missing, builds the programs (RelWithDebInfo) and runs the system: the process
# observer and the network filter, both as root (the kernel's process events and netfilter's queue
# serve only root). Ctrl-C (or SIGTERM) stops both; the filter then removes its chains.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--as-root" ]; then
  shift  # started again through sudo, after building as the user
else
  bash scripts/bootstrap.sh
  cmake --preset dev
  cmake --build --preset dev --target corvagate_process_observer_extension corvagate_flow_filter_extension
fi

observer=build/dev/bin/com.tovrel.CorvaGate.ProcessObserverExtension
filter=build/dev/bin/com.tovrel.CorvaGate.FlowFilterExtension
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo --preserve-env=CORVAGATE_VERBOSE_LOGGING,CORVAGATE_STUB_EXTENSIONS,CORVAGATE_SHADOW_PROMPT_DROP \
      bash "$0" --as-root "$@"
  fi
  echo "run: the process observer and the network filter must run as root (no sudo found)" >&2
  exit 1
fi

"$observer" "$@" &
observer_pid=$!
"$filter" &
filter_pid=$!
stop() { kill -TERM "$observer_pid" "$filter_pid" 2>/dev/null || true; }
trap stop INT TERM
# Whichever ends first (or Ctrl-C) stops the other; the script then waits for both.
wait -n "$observer_pid" "$filter_pid" || true
stop
wait "$observer_pid" "$filter_pid" 2>/dev/null || true
