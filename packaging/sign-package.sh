#!/usr/bin/env bash
# Signs one release package with the release key (Ed25519, PEM):
#
#   packaging/sign-package.sh KEY.pem VERSION PACKAGE
#
# The signature covers the six-line text the launcher's self-update checks
# (header, version, platform, kind, SHA-256 and size of the file) and is
# written as padded standard base64 to PACKAGE.sig; PACKAGE.artifact.json
# holds the package's entry for the release record, all but its address.
# `--public-key KEY.pem` prints the key's public half as the launcher's
# KX_RELEASE_PUBKEY setting takes it.
set -euo pipefail

public_key() {
  # The DER form of an Ed25519 public key ends with its 32 raw bytes.
  openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | base64 -w0
  echo
}

if [ "${1:-}" = "--public-key" ]; then
  public_key "${2:?usage: $0 --public-key KEY.pem}"
  exit 0
fi
[ $# -eq 3 ] || { echo "usage: $0 KEY.pem VERSION PACKAGE | --public-key KEY.pem" >&2; exit 2; }
key=$1 version=$2 pkg=$3
if ! openssl pkey -in "$key" -noout -text 2>/dev/null | grep -q '^ED25519 Private-Key'; then
  echo "$key is not an Ed25519 private key in PEM form" >&2
  exit 1
fi

case "$pkg" in
  *.deb) kind=deb ;;
  *.rpm) kind=rpm ;;
  *.AppImage) kind=appimage ;;
  *) echo "$pkg: not a release package (.deb, .rpm or .AppImage)" >&2; exit 1 ;;
esac
# The version as the launcher normalises it: trimmed, lower-cased, one
# leading "v" dropped.
v=$(printf '%s' "$version" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//' | tr '[:upper:]' '[:lower:]')
v=${v#v}
sha=$(sha256sum "$pkg" | cut -d' ' -f1)
size=$(stat -c %s "$pkg")

msg=$(mktemp)
sig=$(mktemp)
trap 'rm -f "$msg" "$sig"' EXIT
# Six lines joined by line feeds, none after the last.
printf 'kestrova-launcher-package/v1\nversion=%s\nplatform=linux\nkind=%s\nsha256=%s\nsize=%s' \
  "$v" "$kind" "$sha" "$size" >"$msg"
openssl pkeyutl -sign -rawin -inkey "$key" -in "$msg" -out "$sig"
signature=$(base64 -w0 "$sig")
printf '%s\n' "$signature" >"$pkg.sig"
cat >"$pkg.artifact.json" <<EOF
{
  "kind": "$kind",
  "platform": "linux",
  "architecture": "amd64",
  "size": $size,
  "sha256": "$sha",
  "signature": "$signature"
}
EOF
