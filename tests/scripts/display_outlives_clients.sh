#!/usr/bin/env bash
# Run under the desktop test wrapper. Many short X clients come and go, in
# parallel, the way a test's processes do: each must find the display open.
# With a server that resets when its last client leaves, a few of 1,200
# connections land in a reset and are refused.
set -uo pipefail
: "${DISPLAY:?the wrapper gives no display}"
fails=$(mktemp)
for k in $(seq 1 8); do
  (
    for _ in $(seq 1 150); do
      xprop -root -len 1 _NET_SUPPORTED >/dev/null 2>&1 || echo x >>"$fails"
    done
  ) &
done
wait
n=$(wc -l <"$fails")
rm -f "$fails"
if [ "$n" -ne 0 ]; then
  echo "$n of 1200 connections to $DISPLAY were refused" >&2
  exit 1
fi
echo "1200 of 1200 connections to $DISPLAY opened"
