#!/usr/bin/env bash
# Runs a test command inside a private D-Bus session with an unlocked
# gnome-keyring (a real Secret Service) and, unless KX_NO_X is set, a
# private Xvfb display. Used as the launcher of test binaries that need them.
set -euo pipefail

inner() {
  export XDG_RUNTIME_DIR
  XDG_RUNTIME_DIR=$(mktemp -d)
  # A throwaway keyring: HOME points at a private folder for the daemon.
  local keyhome
  keyhome=$(mktemp -d)
  mkdir -p "$keyhome/.local/share/keyrings"
  # A known password creates the login keyring unlocked, with no prompt.
  eval "$(printf 'kestrova-test' | HOME="$keyhome" gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL
  set +e
  "$@"
  local rc=$?
  set -e
  rm -rf "$XDG_RUNTIME_DIR" "$keyhome"
  return $rc
}

if [ "${1:-}" = "--inner" ]; then
  shift
  inner "$@"
  exit $?
fi

if [ -n "${KX_NO_X:-}" ]; then
  exec dbus-run-session -- "$0" --inner "$@"
fi
exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$0" --inner "$@"
