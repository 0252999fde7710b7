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

# Our own Xvfb on a display number of its own. (xvfb-run -a picks one by
# looking, so suites started in parallel race for the same number and one
# of them ends up with the other's cookie.) A server that exits gives up its
# display's lock before it removes the display's socket file, so a server
# starting in between on the same number could lose its socket to the
# other's exit ("cannot open display"). Each wrapper therefore holds a lock
# of ours on its number from before its server starts until after that
# server has exited; numbers run from 200 up, where no desktop session
# lives, and one another server still holds is passed over. Starting
# servers one at a time under a single lock did the same, but ninety tests
# starting together then queued for seconds each.
xpid="" display=""
for ((n = 200; n < 1000; n++)); do
  # Beside the X server's own lock and socket, which are always in /tmp,
  # whatever TMPDIR a test's environment gives.
  exec 9>"/tmp/kestrova-test-display-$n.lock"
  flock -n 9 || continue
  if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then
    flock -u 9
    continue
  fi
  dispfile=$(mktemp)
  # -noreset: by default the server resets when its last client leaves, and
  # refuses connections while it does; a test whose first process exits just
  # as the next one opens the display then fails with "cannot open display".
  Xvfb ":$n" -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dispfile" 9>&- 2>/dev/null &
  xpid=$!
  for _ in $(seq 1 400); do
    [ -s "$dispfile" ] && break
    kill -0 "$xpid" 2>/dev/null || break
    sleep 0.025
  done
  display=$(head -n1 "$dispfile" | tr -d '[:space:]')
  rm -f "$dispfile"
  [ -n "$display" ] && break
  # Another server took the number after all: the next one.
  kill "$xpid" 2>/dev/null
  wait "$xpid" 2>/dev/null
  xpid=""
  flock -u 9
done
if [ -z "$display" ]; then
  echo "test-desktop: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$display"
set +e
dbus-run-session -- "$0" --inner "$@" 9>&-
rc=$?
kill "$xpid" 2>/dev/null
wait "$xpid" 2>/dev/null
exit $rc
