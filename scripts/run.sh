#!/usr/bin/env bash
# Installs what is missing, builds the programs (RelWithDebInfo) and runs the system.
# The process observer needs the kernel's process events, which only root receives.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
cmake --preset dev
cmake --build --preset dev --target corvagate_process_observer_extension

observer=build/dev/bin/com.tovrel.CorvaGate.ProcessObserverExtension
if [ "$(id -u)" -eq 0 ]; then
  exec "$observer" "$@"
elif command -v sudo >/dev/null 2>&1; then
  exec sudo --preserve-env=CORVAGATE_VERBOSE_LOGGING,CORVAGATE_STUB_EXTENSIONS "$observer" "$@"
else
  echo "run: the process observer must run as root (no sudo found)" >&2
  exit 1
fi
