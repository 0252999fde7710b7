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
  # The daemon takes its bus name a moment after the command returns; a
  # client asking before then has the bus start a second daemon, on the real
  # HOME with a locked keyring, whose prompt never ends.
  gdbus wait --session --timeout 30 org.freedesktop.secrets >/dev/null 2>&1 ||
    echo "test-desktop: the keyring never took its bus name" >&2
  export GNOME_KEYRING_CONTROL
  set +e
  "$@"
  local rc=$?
  set -e
  rm -rf "$XDG_RUNTIME_DIR" "$keyhome"
  return $rc
}

# Listing a binary's tests (ctest's discovery) runs no test code: no
# session is started for it, so a busy machine cannot time the listing out.
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done

if [ "${1:-}" = "--inner" ]; then
  shift
  inner "$@"
  exit $?
fi

if [ -n "${KX_NO_X:-}" ]; then
  exec dbus-run-session -- "$0" --inner "$@"
fi

# Our own Xvfb: -displayfd lets the server take a free display number itself.
# (xvfb-run -a picks one by looking, so suites started in parallel race for
# the same number and one of them ends up with the other's cookie.)
# Starting and stopping servers take turns. A server that exits gives up
# its display's lock before it removes the display's socket file, so a
# server starting in between could take the same number and then lose its
# socket to the other's exit ("cannot open display").
exec 9>"${TMPDIR:-/tmp}/kestrova-test-xvfb.lock"
flock 9
dispfile=$(mktemp)
# -noreset: by default the server resets when its last client leaves, and
# refuses connections while it does; a test whose first process exits just
# as the next one opens the display then fails with "cannot open display".
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dispfile" 9>&- 2>/dev/null &
xpid=$!
for _ in $(seq 1 400); do
  [ -s "$dispfile" ] && break
  kill -0 "$xpid" 2>/dev/null || break
  sleep 0.025
done
flock -u 9
display=$(head -n1 "$dispfile" | tr -d '[:space:]')
rm -f "$dispfile"
if [ -z "$display" ]; then
  echo "test-desktop: Xvfb did not start" >&2
  kill "$xpid" 2>/dev/null
  exit 1
fi
export DISPLAY=":$display"
set +e
dbus-run-session -- "$0" --inner "$@" 9>&-
rc=$?
flock 9
kill "$xpid" 2>/dev/null
wait "$xpid" 2>/dev/null
flock -u 9
exit $rc
