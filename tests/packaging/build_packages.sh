#!/usr/bin/env bash
# The packages the packaging tests read, made the way `make package` makes
# them: the build's own version unsigned, and the same executable packaged
# as the next version (a .deb only), signed with a release key made here.
#
#   tests/packaging/build_packages.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=${1:?} out=${2:?}
here=$(cd "$(dirname "$0")" && pwd)
make_packages="$here/../../packaging/make-packages.sh"

rm -rf "$out"
mkdir -p "$out"
# The two sets are made side by side: each takes a core or two for most of
# its ten seconds.
bash "$make_packages" "$build" "$out/current" &
current_pid=$!
current=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
next=$(printf '%s\n' "$current" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')
openssl genpkey -algorithm ed25519 -out "$out/release-key.pem" 2>/dev/null
bash "$here/../../packaging/sign-package.sh" --public-key "$out/release-key.pem" >"$out/release-key.pub"
bash "$make_packages" "$build" "$out/next" --kinds DEB --version "$next" --key "$out/release-key.pem"
wait "$current_pid"
printf '{"current": "%s", "next": "%s"}\n' "$current" "$next" >"$out/versions.json"
