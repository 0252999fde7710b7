#!/usr/bin/env bash
# Installs every Debian package the build, the launcher and the tests need,
# then the tests' Node.js peers. Quiet and quick when everything is already
# present. --system: the packages only; --node: the Node.js peers only (the
# tests need them, the build does not, so `make test` fetches them while it
# builds).
set -euo pipefail

want_system=1 want_node=1
case "${1:-}" in
  --system) want_node=0 ;;
  --node) want_system=0 ;;
  "") ;;
  *) echo "usage: $0 [--system|--node]" >&2; exit 2 ;;
esac

PKGS=(
  # toolchain
  build-essential cmake ninja-build ccache mold pkg-config git python3
  # libraries
  libboost-dev libcurl4-openssl-dev nlohmann-json3-dev liblmdb-dev libzstd-dev zlib1g-dev
  libzip-dev libarchive-dev libssl-dev libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev libgstreamer1.0-dev
  libayatana-appindicator3-dev libre2-dev libicu-dev libfmt-dev uuid-dev libstb-dev
  libwebp-dev libopus-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libgumbo-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth xclip x11-utils dbus dbus-x11 gnome-keyring libsecret-tools python3-websockets
  python3-jwt python3-cryptography python3-multipart python3-pil tinyproxy stress-ng
  # independent readers of the LMDB files we write
  lmdb-utils python3-lmdb
  # the reference yamux (built offline: GO111MODULE=off GOPATH=/usr/share/gocode) and a plain forwarder
  socat golang-go golang-github-hashicorp-yamux-dev
  zstd default-jdk-headless curl unzip zip ca-certificates nodejs webp cmark-gfm
  # SRV records for the server-list ping
  dnsmasq-base
  # a WebM clip made at test time for the page's <video>
  gstreamer1.0-tools
  # the web view's H.264 decoder: broadcasts come as H.264 (the launcher's package depends on it too)
  gstreamer1.0-libav
  # real pointer and key events for the pages' tests in the web view
  xdotool
  # the stacks of a launcher a page test saw die on a signal, from its core
  gdb
  # a window manager for the pages' tests that read a window's state (above the others)
  openbox
  # the launcher's file dialogs answered through the accessibility tree in the pages' tests
  python3-gi gir1.2-atspi-2.0 at-spi2-core
  # emoji (messages, reactions, stickers' marks) drawn as emoji in the web view
  fonts-noto-color-emoji
  # veth pairs between network namespaces for the LAN-join tests
  iproute2
  # WebRTC: the packaged stack, independent peers, a TURN server, H.264 clips and their probe
  libtgowt-dev python3-aiortc coturn ffmpeg x264
  # an independent reader of the WebM the video receiver writes
  mkvtoolnix
  # the .deb and .rpm packages, their icons, and the freedesktop tools that check and open them
  dpkg-dev rpm librsvg2-bin openssl desktop-file-utils appstream xdg-utils libglib2.0-bin
  # the development world's screenshots of `make demo` (import)
  imagemagick
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
((want_system)) || PKGS=()
# One query for the whole list: a query per package took a second, and
# every `make test` pays it before the build starts. A package dpkg has
# never heard of is left out of the answer, so it counts as missing too.
declare -A installed=()
if ((${#PKGS[@]})); then
  while read -r name status; do
    [ "$status" = "install ok installed" ] && installed[$name]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PKGS[@]}" 2>/dev/null || true)
fi
for p in "${PKGS[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

((want_node)) || exit 0
# Node.js peers the tests check our formats against, pinned by the lock file.
# Some Node.js builds carry npm themselves; Debian's ships it apart.
if ! command -v npm >/dev/null; then
  echo "deps: installing npm" >&2
  $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
NODE_DIR="$(dirname "$0")/../tests/node"
if ! cmp -s "$NODE_DIR/package-lock.json" "$NODE_DIR/node_modules/.kx-installed-lock"; then
  echo "deps: installing the Node.js test peers" >&2
  (cd "$NODE_DIR" && npm ci --no-audit --no-fund --silent >/dev/null)
  cp "$NODE_DIR/package-lock.json" "$NODE_DIR/node_modules/.kx-installed-lock"
fi
