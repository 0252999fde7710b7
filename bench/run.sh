#!/usr/bin/env bash
# Runs every benchmark of the build folder given as $1 (default: build).
# Each prints its own result as a ratio against a baseline measured in the
# same run. BENCH=name runs just one.
set -uo pipefail
build=${1:-build}
status=0
for b in "$build"/bench_*; do
  [ -x "$b" ] || continue
  name=${b##*/bench_}
  if [ -n "${BENCH:-}" ] && [ "$BENCH" != "$name" ]; then continue; fi
  echo "== $name"
  "$b" || status=1
done
exit $status
