#!/usr/bin/env bash
# The checkout builds and tests with nothing beside it: no code, test,
# tool, benchmark or build rule names a folder outside the tree or the
# absolute path of the machine it was written on.
set -uo pipefail
src=${KX_SOURCE_DIR:?KX_SOURCE_DIR is not set}
cd "$src" || exit 1
# The patterns are put together so that this file does not match them.
beside='\.\./'"shared"
here=$(cd "$src/.." && pwd)/
status=0
for pattern in "$beside" "$here"; do
  if hits=$(grep -rnIF -e "${pattern//\\/}" tests src tools bench cmake CMakeLists.txt Makefile scripts .ci \
      --exclude-dir=node_modules 2>/dev/null); then
    echo "names a path outside the checkout ($pattern):" >&2
    echo "$hits" >&2
    status=1
  fi
done
exit $status
