#!/usr/bin/env bash
# Runs every benchmark of the build folder given as $1 (default: build).
# Each prints its own result as a ratio against a baseline measured in the
# same run. BENCH=name runs just one. Benchmarks of the desktop secret
# store run inside a private session bus with gnome-keyring, as the tests
# that need one do.
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
# The benchmarks find the tree and the build as the tests do.
export KX_SOURCE_DIR=${KX_SOURCE_DIR:-$(cd "$here/.." && pwd)}
export KX_BINARY_DIR=${KX_BINARY_DIR:-$(cd "$build" && pwd)}
needs_keyring=" session_load "
# Benchmarks of web views run on a private display as well.
needs_display=" frontend "
status=0
for b in "$build"/bench_*; do
  [ -x "$b" ] || continue
  name=${b##*/bench_}
  if [ -n "${BENCH:-}" ] && [ "$BENCH" != "$name" ]; then continue; fi
  # Ratios are taken against a baseline of the same run, but a loaded
  # machine still moves them: each run says what the load was around it.
  echo "== $name (load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores)"
  if [[ "$needs_display" == *" $name "* ]]; then
    "$here/../scripts/test-desktop.sh" "$b" || status=1
  elif [[ "$needs_keyring" == *" $name "* ]]; then
    KX_NO_X=1 "$here/../scripts/test-desktop.sh" "$b" || status=1
  else
    "$b" || status=1
  fi
  echo "-- $name done (load after: $(cut -d' ' -f1-3 /proc/loadavg))"
done
exit $status
