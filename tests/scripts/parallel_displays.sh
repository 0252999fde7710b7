#!/usr/bin/env bash
# Many desktop test wrappers start at once, as ctest starts them: each must
# get a display that opens and is still its own half a second later (a
# display lost to another server's exit fails the second look).
set -uo pipefail
wrapper="$(dirname "$0")/../../scripts/test-desktop.sh"
out=$(mktemp -d)
n=48
for i in $(seq 1 "$n"); do
  # Each holds its display a while, so that the wrappers overlap.
  KX_NO_X="" bash "$wrapper" sh -c 'xdpyinfo >/dev/null 2>&1 && sleep 0.5 && xdpyinfo >/dev/null 2>&1 && echo "$DISPLAY"' \
    >"$out/$i" 2>/dev/null &
done
wait
opened=$(cat "$out"/* | grep -c '^:')
rm -rf "$out"
if [ "$opened" -ne "$n" ]; then
  echo "$((n - opened)) of $n wrappers got no display that stayed open" >&2
  exit 1
fi
echo "$n of $n wrappers opened displays of their own"
