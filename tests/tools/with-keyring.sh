#!/bin/sh
# Runs "$@" against a private GNOME keyring: a session bus of its own
# (dbus-run-session), gnome-keyring-daemon's secret service unlocked with a
# throw-away password, and a private HOME and XDG_RUNTIME_DIR, all removed
# afterwards. secret-tool, run by the tests, reaches the same keyring.
set -eu
for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with-keyring.sh: $tool not found (Debian packages dbus, gnome-keyring, libsecret-tools)" >&2
    exit 1
  fi
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/zel-keyring.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir -m 700 "$dir/run" "$dir/home"
export XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home"
export XDG_DATA_HOME="$dir/home/.local/share" XDG_CONFIG_HOME="$dir/home/.config"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# The keyring daemon ends with its session bus, which ends with the command.
dbus-run-session -- sh -c '
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  exec "$@"
' sh "$@"
