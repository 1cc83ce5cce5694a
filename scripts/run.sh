#!/usr/bin/env bash
# Installs what is missing, builds the programs (RelWithDebInfo) and runs the system: the process
# observer and the network filter, both as root (the kernel's process events and netfilter's queue
# serve only root), and the prompt agent as the desktop user when that user's session has a display.
# Ctrl-C (or SIGTERM) stops them all; the filter then removes its chains.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--as-root" ]; then
  shift  # started again through sudo, after building as the user
else
  bash scripts/bootstrap.sh
  cmake --preset dev
  # The bundle target builds the three programs and lays out build/dev/bin/CorvaGate.app with copies.
  cmake --build --preset dev --target corvagate_bundle
fi

observer=build/dev/bin/com.tovrel.CorvaGate.ProcessObserverExtension
filter=build/dev/bin/com.tovrel.CorvaGate.FlowFilterExtension
# The agent runs from its place in the bundle: the main application counts only an agent started from
# its own bundle's copy as its agent.
agent=build/dev/bin/CorvaGate.app/Contents/Library/LoginItems/CorvaGateAgent.app/Contents/MacOS/CorvaGateAgent
# What the agent needs of the desktop session it shows its window in.
session_variables=(DISPLAY WAYLAND_DISPLAY XAUTHORITY XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS)
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    preserved=$(IFS=,; echo "${session_variables[*]}")
    exec sudo --preserve-env=CORVAGATE_VERBOSE_LOGGING,CORVAGATE_STUB_EXTENSIONS,CORVAGATE_SHADOW_PROMPT_DROP,"$preserved" \
      bash "$0" --as-root "$@"
  fi
  echo "run: the process observer and the network filter must run as root (no sudo found)" >&2
  exit 1
fi

# The desktop user: who ran this script through sudo, else the user of the active session on seat0.
desktop_uid="${SUDO_UID:-}"
if [ -z "$desktop_uid" ] || [ "$desktop_uid" -eq 0 ]; then
  desktop_uid=$(sed -n 's/^ACTIVE_UID=//p' /run/systemd/seats/seat0 2>/dev/null || true)
fi

# The session's display: from this script's own environment when the desktop user started it,
# else from the environment of one of that user's processes that has one.
declare -A session=()
if [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" = "$desktop_uid" ]; then
  for name in "${session_variables[@]}"; do
    if [ -n "${!name:-}" ]; then session[$name]=${!name}; fi
  done
fi
if [ -n "$desktop_uid" ] && [ -z "${session[DISPLAY]:-}${session[WAYLAND_DISPLAY]:-}" ]; then
  for environ in /proc/[0-9]*/environ; do
    [ "$(stat -c %u "$environ" 2>/dev/null)" = "$desktop_uid" ] || continue
    entries=$(tr '\0' '\n' <"$environ" 2>/dev/null) || continue
    grep -qE '^(DISPLAY|WAYLAND_DISPLAY)=.' <<<"$entries" || continue
    for name in "${session_variables[@]}"; do
      value=$(sed -n "s/^$name=//p" <<<"$entries" | head -n 1)
      if [ -n "$value" ]; then session[$name]=$value; fi
    done
    break
  done
fi

agent_pid=
if [ -z "$desktop_uid" ] || [ "$desktop_uid" -eq 0 ]; then
  echo "run: no desktop user (no sudo user, no active session on seat0); the prompt agent is not started" >&2
elif [ -z "${session[DISPLAY]:-}${session[WAYLAND_DISPLAY]:-}" ]; then
  echo "run: the desktop user's session has no display (DISPLAY or WAYLAND_DISPLAY); the prompt agent is not started" >&2
else
  IFS=: read -r _ _ _ desktop_gid _ desktop_home _ < <(getent passwd "$desktop_uid")
  agent_environment=("HOME=$desktop_home" "PATH=/usr/local/bin:/usr/bin:/bin")
  for name in "${!session[@]}"; do agent_environment+=("$name=${session[$name]}"); done
  for name in CORVAGATE_VERBOSE_LOGGING CORVAGATE_STUB_EXTENSIONS; do
    if [ -n "${!name:-}" ]; then agent_environment+=("$name=${!name}"); fi
  done
  # The agent runs with the desktop user's identity and nothing of root's environment.
  setpriv --reuid="$desktop_uid" --regid="$desktop_gid" --init-groups \
    env -i "${agent_environment[@]}" "$agent" &
  agent_pid=$!
fi

"$observer" "$@" &
observer_pid=$!
"$filter" &
filter_pid=$!
stop() { kill -TERM "$observer_pid" "$filter_pid" $agent_pid 2>/dev/null || true; }
trap stop INT TERM
# Whichever of the observer and the filter ends first (or Ctrl-C) stops the others; the script then
# waits for all. The agent ending (a second agent refuses to start) leaves them running.
wait -n "$observer_pid" "$filter_pid" || true
stop
wait "$observer_pid" "$filter_pid" $agent_pid 2>/dev/null || true
