#!/usr/bin/env bash
# Builds the .deb and the .rpm from the install rules of a build tree that
# already holds the launcher (`make package` builds it first), and signs
# them when given the release key.
#
#   packaging/make-packages.sh BUILD_DIR OUT_DIR [--version V] [--key KEY.pem] [--kinds "DEB;RPM"]
#
# --version gives the packages another version than the build's own (a
# test's "next release" of the same executable). --key is the Ed25519
# private key in PEM form; each package P then gets P.sig and
# P.artifact.json (packaging/sign-package.sh).
set -euo pipefail

usage() {
  echo "usage: $0 BUILD_DIR OUT_DIR [--version V] [--key KEY.pem] [--kinds \"DEB;RPM\"]" >&2
  exit 2
}
[ $# -ge 2 ] || usage
build=$(cd "$1" && pwd)
out=$2
shift 2
version="" key="" kinds="DEB;RPM"
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version=${2:?}; shift 2 ;;
    --key) key=${2:?}; shift 2 ;;
    --kinds) kinds=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$build/CPackConfig.cmake" ] || { echo "$build has no CPack configuration" >&2; exit 1; }
if [ -n "$key" ]; then
  [ -r "$key" ] || { echo "cannot read the release key $key" >&2; exit 1; }
  key=$(cd "$(dirname "$key")" && pwd)/$(basename "$key")
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
stage="$out/_CPack_Packages"
args=(--config "$build/CPackConfig.cmake" -G "$kinds" -B "$out")
[ -z "$version" ] || args+=(-D "CPACK_PACKAGE_VERSION=$version")
list=$(mktemp)
trap 'rm -rf "$list" "$stage" "$out"/_kx_*' EXIT
# cpack names each package it wrote on a line of its own.
if ! cpack "${args[@]}" >"$list" 2>&1; then
  cat "$list" >&2
  exit 1
fi
mapfile -t packages < <(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$list")
[ ${#packages[@]} -gt 0 ] || { cat "$list" >&2; echo "cpack made no package" >&2; exit 1; }

if [ -z "$version" ]; then
  version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
fi
for p in "${packages[@]}"; do
  if [ -n "$key" ]; then
    bash "$here/sign-package.sh" "$key" "$version" "$p"
    echo "$p (signed: $p.sig, $p.artifact.json)"
  else
    rm -f "$p.sig" "$p.artifact.json"
    echo "$p (unsigned)"
  fi
done
