#!/usr/bin/env bash
# Fails when the program needs a library of a window system (Qt's Gui or Widgets, X11, Wayland): a
# root program talks to the system bus with Qt Core and D-Bus alone.
set -euo pipefail
program=$1

needed=$(readelf --dynamic --wide "$program" | grep -F '(NEEDED)' || true)
if grep -qE 'libQt6(Gui|Widgets)|libX11|libwayland' <<<"$needed"; then
  echo "links a window system:" >&2
  grep -E 'libQt6(Gui|Widgets)|libX11|libwayland' <<<"$needed" >&2
  exit 1
fi
echo "$needed"
