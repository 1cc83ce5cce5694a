#!/usr/bin/env bash
# Installs CorvaGate system-wide, as root: builds the release preset, then installs
#   the application bundle    /usr/lib/corvagate/CorvaGate.app (root-owned, nothing writable by others)
#   the extensions' units     /usr/lib/systemd/system/com.tovrel.CorvaGate.*.service
#   corvagate-extctl          /usr/bin/corvagate-extctl
#   the desktop's entry       /usr/share/applications/CorvaGate.desktop, its icon in
#                             /usr/share/icons/hicolor/<n>x<n>/apps/corvagate.png and the command
#                             /usr/bin/corvagate that starts the application
#   the preferences helper    /usr/lib/corvagate/corvagate-filter-preferences, started by the system
#                             bus on demand: its unit, bus policy, D-Bus service and polkit actions
#   the configuration folder  /etc/corvagate
# and has systemd read the units again, restarting those that run so they run the new build. It
# enables and starts nothing: activating the extensions in the CorvaGate application does that.
# Running it again installs the current build over the last one.
#
#   scripts/install.sh [--root DIR] [--build-dir DIR] [--uninstall]
#     --root DIR       install below DIR instead of / and leave systemd alone (staging, tests)
#     --build-dir DIR  take the programs from this built tree instead of building the release preset
#     --uninstall      stop and disable the units and remove what an install put in place;
#                      /etc/corvagate and its configuration stay
set -euo pipefail
cd "$(dirname "$0")/.."

root=/
build_dir=
uninstall=0
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=${2:?--root needs a folder}; shift 2 ;;
    --build-dir) build_dir=${2:?--build-dir needs a folder}; shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    *) echo "usage: scripts/install.sh [--root DIR] [--build-dir DIR] [--uninstall]" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ] && [ "$root" = / ]; then
  echo "install: run as root (sudo scripts/install.sh), or give --root DIR" >&2
  exit 1
fi
root=$(realpath -m "$root")
prefix=${root%/}
units=(com.tovrel.CorvaGate.FlowFilterExtension.service com.tovrel.CorvaGate.ProcessObserverExtension.service)
app_dir=$prefix/usr/lib/corvagate
unit_dir=$prefix/usr/lib/systemd/system
helper=corvagate-filter-preferences
desktop_entry=$prefix/usr/share/applications/CorvaGate.desktop
icon_theme=$prefix/usr/share/icons/hicolor
# The helper's files from packaging/: "<source> <destination folder>" per line.
helper_files=(
  "packaging/systemd/$helper.service $unit_dir"
  "packaging/dbus/com.tovrel.CorvaGate.FilterPreferences.conf $prefix/usr/share/dbus-1/system.d"
  "packaging/dbus/com.tovrel.CorvaGate.FilterPreferences.service $prefix/usr/share/dbus-1/system-services"
  "packaging/polkit/com.tovrel.CorvaGate.filter-preferences.policy $prefix/usr/share/polkit-1/actions"
)
# The system bus reads the helper's policy and service again.
reload_system_bus() {
  dbus-send --system --type=method_call --dest=org.freedesktop.DBus / org.freedesktop.DBus.ReloadConfig \
    >/dev/null 2>&1 || true
}
# The desktop's menus read the entries and icons again, where the tools for it are installed.
refresh_desktop_menus() {
  if [ "$root" != / ]; then return; fi
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$(dirname "$desktop_entry")" || true
  fi
  if [ -f "$icon_theme/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null 2>&1; then
    gtk-update-icon-cache -q "$icon_theme" || true
  fi
}
# systemd is told only about an install into this machine's own root, and only where it runs.
use_systemd=0
if [ "$root" = / ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
  use_systemd=1
fi

if [ "$uninstall" -eq 1 ]; then
  if [ "$use_systemd" -eq 1 ]; then
    for unit in "${units[@]}"; do
      systemctl disable --now "$unit" 2>/dev/null || true
    done
    systemctl stop "$helper.service" 2>/dev/null || true
  fi
  for unit in "${units[@]}"; do rm -f "$unit_dir/$unit"; done
  for entry in "${helper_files[@]}"; do
    read -r source folder <<<"$entry"
    rm -f "$folder/$(basename "$source")"
  done
  rm -f "$prefix/usr/bin/corvagate-extctl" "$prefix/usr/bin/corvagate" "$app_dir/$helper" "$desktop_entry"
  rm -f "$icon_theme"/*/apps/corvagate.png
  refresh_desktop_menus
  rm -rf "$app_dir/CorvaGate.app" "$app_dir/.CorvaGate.app.new" "$app_dir/.CorvaGate.app.old"
  rmdir "$app_dir" 2>/dev/null || true
  if [ "$use_systemd" -eq 1 ]; then
    systemctl daemon-reload
    reload_system_bus
  fi
  echo "install: CorvaGate removed from $root (its configuration in $prefix/etc/corvagate stays)"
  exit 0
fi

if [ -z "$build_dir" ]; then
  bash scripts/bootstrap.sh
  # Built as the user who ran sudo, so that the build tree stays theirs.
  as_builder=()
  if [ -n "${SUDO_USER:-}" ] && [ "${SUDO_USER}" != root ]; then as_builder=(sudo -u "$SUDO_USER" --); fi
  "${as_builder[@]}" cmake --preset release
  "${as_builder[@]}" cmake --build --preset release --target corvagate_bundle corvagate_icons \
    corvagate_extctl_program corvagate_filter_preferences
  build_dir=build/release
fi
bundle=$build_dir/bin/CorvaGate.app
icons=$build_dir/packaging/icons/hicolor
for file in "$bundle/Contents/Info.plist" "$build_dir/bin/corvagate-extctl" "$build_dir/bin/$helper" \
            "$icons/48x48/apps/corvagate.png" \
            "${units[@]/#/$build_dir/packaging/systemd/}"; do
  if [ ! -f "$file" ]; then
    echo "install: $file is missing: build the bundle first" >&2
    exit 1
  fi
done

# The new bundle is put together beside the old one and takes its place by rename.
install -d -m 0755 "$app_dir" "$unit_dir" "$prefix/usr/bin" "$prefix/etc/corvagate"
rm -rf "$app_dir/.CorvaGate.app.new" "$app_dir/.CorvaGate.app.old"
cp -R --dereference "$bundle" "$app_dir/.CorvaGate.app.new"
if [ "$(id -u)" -eq 0 ]; then chown -R root:root "$app_dir/.CorvaGate.app.new"; fi
chmod -R u=rwX,go=rX "$app_dir/.CorvaGate.app.new"
if [ -e "$app_dir/CorvaGate.app" ]; then mv -T "$app_dir/CorvaGate.app" "$app_dir/.CorvaGate.app.old"; fi
mv -T "$app_dir/.CorvaGate.app.new" "$app_dir/CorvaGate.app"
rm -rf "$app_dir/.CorvaGate.app.old"

owner=()
if [ "$(id -u)" -eq 0 ]; then owner=(-o root -g root); fi
for unit in "${units[@]}"; do
  install "${owner[@]}" -m 0644 "$build_dir/packaging/systemd/$unit" "$unit_dir/$unit"
done
install "${owner[@]}" -m 0755 "$build_dir/bin/corvagate-extctl" "$prefix/usr/bin/corvagate-extctl"
# A running helper keeps its old program until its idle exit; the bus starts the new one next time.
install "${owner[@]}" -m 0755 "$build_dir/bin/$helper" "$app_dir/.$helper.new"
mv -T "$app_dir/.$helper.new" "$app_dir/$helper"
for entry in "${helper_files[@]}"; do
  read -r source folder <<<"$entry"
  install -d -m 0755 "$folder"
  install "${owner[@]}" -m 0644 "$source" "$folder/$(basename "$source")"
done
# The desktop lists the application and starts it through the command.
ln -sfn /usr/lib/corvagate/CorvaGate.app/Contents/MacOS/CorvaGate "$prefix/usr/bin/corvagate"
install -d -m 0755 "$(dirname "$desktop_entry")"
install "${owner[@]}" -m 0644 packaging/desktop/CorvaGate.desktop "$desktop_entry"
for icon in "$icons"/*/apps/corvagate.png; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  install -d -m 0755 "$icon_theme/$size/apps"
  install "${owner[@]}" -m 0644 "$icon" "$icon_theme/$size/apps/corvagate.png"
done
refresh_desktop_menus

if [ "$use_systemd" -eq 1 ]; then
  systemctl daemon-reload
  reload_system_bus
  systemctl try-restart "${units[@]}"
  echo "install: CorvaGate installed; activate its extensions from the CorvaGate application"
else
  echo "install: CorvaGate installed below $root (systemd not told)"
fi
