#!/usr/bin/env bash
# Runs ctest in a build folder with the tests' temporary files in memory.
#
#   scripts/ctest.sh <build-dir> [ctest arguments...]
#
# The tests make their folders under TMPDIR, and many of them sync what
# they write (stores, journals, installs). On the disk, each such sync waits
# for the ext4 journal, which after a cold build has gigabytes of the
# build's own output to write back first: the suite then spent a seventh of
# its time in I/O wait and ran 35-40 s instead of 28 s. In memory a sync is
# free, and what the tests check (files, links, modes, renames) is the same.
# The folder is private to this run and removed with it, whatever the tests
# left behind. Without a memory file system with room, TMPDIR stays as it is.
set -uo pipefail

build=${1:?usage: ctest.sh <build-dir> [ctest arguments...]}
shift

# 2 GiB free at least: the whole suite holds under 200 MiB there at a time.
need_kib=$((2 * 1024 * 1024))
tmp=""
if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] &&
  [ "$(df -k --output=avail /dev/shm 2>/dev/null | tail -1)" -ge "$need_kib" ] 2>/dev/null; then
  tmp=$(mktemp -d /dev/shm/kestrova-tests.XXXXXX) || tmp=""
  # Open to all as /tmp is (some tests work in it as another user), and
  # not on a noexec mount (tests run programs they write there).
  if [ -n "$tmp" ] && ! { chmod 1777 "$tmp" && printf '#!/bin/sh\nexit 0\n' >"$tmp/exec-check" &&
    chmod +x "$tmp/exec-check" && "$tmp/exec-check"; } 2>/dev/null; then
    rm -rf "$tmp"
    tmp=""
  fi
  [ -z "$tmp" ] || rm -f "$tmp/exec-check"
fi
if [ -n "$tmp" ]; then
  trap 'chmod -R u+rwx "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  export TMPDIR=$tmp
fi

cd "$build" && ctest "$@"
