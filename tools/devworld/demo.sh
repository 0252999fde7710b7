#!/usr/bin/env bash
# `make demo [USER=N]`: the development world (started unless one is
# running already) and the launcher in QA mode against it, signed in as the
# seeded user N (1 by default). Each user's data lives in a folder of its
# own under the build tree, and each launcher runs in a D-Bus session of
# its own with a throwaway keyring, so two launchers keep two sessions.
#
#   BUILD           the build tree (build)
#   DEMO_USER       the seeded user (1-4)
#   DEMO_XVFB=1     run under a private Xvfb display (no desktop needed)
#   DEMO_SCREENSHOT a PNG written once the user is signed in (with DEMO_XVFB=1)
#
# The world fakes the public services too (--public), and the launcher gets
# every address override the page tests give it, so that versions, loaders,
# both mod catalogs, publishing, watch-together and calls all answer from the
# world. The launcher's QA control token is left beside its control file
# (qa-control.token) for a test that drives the demo's window.
#
# A self-update the world offers stops at "ready to install": a launcher in
# QA mode never runs the system's package tools unless told to
# (KESTROVA_QA_PACKAGE_INSTALL), and the demo does not tell it.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${BUILD:-$root/build}" && pwd)
user=${DEMO_USER:-1}
demo=$build/demo
mkdir -p "$demo"
ready=$demo/world.json
python=/usr/bin/python3

world_alive() {
  [ -s "$ready" ] || return 1
  local url
  # A world started without the public services would leave half the pages empty.
  url=$($python -c 'import json,sys; v=json.load(open(sys.argv[1])); assert v.get("public"); print(v["url"])' \
    "$ready" 2>/dev/null) || return 1
  curl -fsS --max-time 2 "$url/_world/health" >/dev/null 2>&1
}

world_pid=""
if ! world_alive; then
  rm -f "$ready"
  $python "$root/tools/devworld/devworld.py" --ready-file "$ready" --log "$demo/world.log" --public >/dev/null &
  world_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$ready" ] && break
    kill -0 "$world_pid" 2>/dev/null || { echo "demo: the world did not start (see $demo/world.log)" >&2; exit 1; }
    sleep 0.05
  done
  echo "demo: world at $($python -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$ready"), log $demo/world.log"
fi
cleanup() {
  if [ -n "$world_pid" ]; then kill "$world_pid" 2>/dev/null || true; wait "$world_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

field() { $python -c 'import json,sys; v=json.load(open(sys.argv[1])); print(eval(sys.argv[2], {}, {"v": v}))' "$ready" "$1"; }
url=$(field 'v["url"]')
email=$(field "[u for u in v['users'] if u['id'] == $user][0]['email']")
password=$(field "[u for u in v['users'] if u['id'] == $user][0]['password']")

home=$demo/user$user
mkdir -p "$home/data" "$home/games"
control=$home/qa-control.json
rm -f "$control"
token=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
(umask 077 && printf '%s\n' "$token" >"$control.token")

export KESTROVA_QA=1 KESTROVA_QA_INSTANCE="demo$user" KESTROVA_DATA_DIR="$home/data"
export KESTROVA_INSTANCES_DIR="$home/games" VELKAPI_URL="$url" KESTROVA_MONITORING_URL="$(field 'v["monitoring"]')"
export KESTROVA_QA_ALLOW_HTTP=1 KESTROVA_QA_RELEASE_PUBKEY="$(field 'v["release_pubkey"]')"
export JAVA_API_BASE_URL="$(field 'v["java_api"]')" MODRINTH_API_BASE_URL="$(field 'v["modrinth"]')"
export KESTROVA_QA_CURSEFORGE_URL="$(field 'v["curseforge"]')"
export KESTROVA_MOJANG_META_URL="$(field 'v["mojang"]["piston_meta"]')"
export KESTROVA_MOJANG_RESOURCES_URL="$(field 'v["mojang"]["resources"]')"
export KESTROVA_LOADER_META_URL="$(field 'v["loader_meta"]')" KESTROVA_QA_UPLOAD_URL="$(field 'v["upload"]')"
export KESTROVA_QA_YOUTUBE_BASE="$(field 'v["youtube"]')" KESTROVA_QA_RUTUBE_BASE="$(field 'v["rutube"]')"
export KESTROVA_QA_MOCK_MEDIA=1
export KESTROVA_QA_MICROSOFT_LOGIN_URL="$(field 'v["microsoft"]["login"]')"
export KESTROVA_QA_XBOX_USER_URL="$(field 'v["microsoft"]["xbox_user"]')"
export KESTROVA_QA_XSTS_URL="$(field 'v["microsoft"]["xsts"]')"
export KESTROVA_QA_MINECRAFT_SERVICES_URL="$(field 'v["microsoft"]["minecraft"]')"
export KESTROVA_QA_MICROSOFT_GRAPH_URL="$(field 'v["microsoft"]["graph"]')"
export KESTROVA_QA_MICROSOFT_CLIENT_ID=00000000-0000-4000-8000-00000000de70
export KESTROVA_QA_CONTROL_FILE="$control" KESTROVA_QA_CONTROL_TOKEN="$token"
export KESTROVA_LOG_FILE="$home/launcher.log"
unset KESTROVA_IPC KESTROVA_WINDOW_ID DEV APPIMAGE KESTROVA_QA_PACKAGE_INSTALL CURSEFORGE_API_BASE_URL

# Inside the launcher's own session: start it, sign it in through the QA
# control route, optionally take the screenshot, then wait for it.
run_inner() {
  "$build/kestrova" &
  local pid=$! port="" status=""
  for _ in $(seq 1 600); do
    port=$($python -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$control" 2>/dev/null || true)
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "demo: the launcher exited" >&2; return 1; }
    sleep 0.1
  done
  [ -n "$port" ] || { echo "demo: the launcher's QA control never came up" >&2; kill "$pid"; return 1; }
  status=$(curl -sS --max-time 60 -H "X-QA-Token: $token" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$email\",\"password\":\"$password\"}" "http://127.0.0.1:$port/auth/login")
  echo "demo: signed in as $email: $status"
  if [ -n "${DEMO_SCREENSHOT:-}" ]; then
    # The page reads the account once the sign-in is stored; wait until
    # the launcher's own status says so, then give the page its frame.
    for _ in $(seq 1 100); do
      curl -sS --max-time 5 -H "X-QA-Token: $token" "http://127.0.0.1:$port/auth/status" | grep -q '"velkapi_authorized":true\|"authorized":true' && break
      sleep 0.1
    done
    sleep 3
    import -window root "$DEMO_SCREENSHOT" && echo "demo: screenshot $DEMO_SCREENSHOT"
    curl -sS -X POST -H "X-QA-Token: $token" "http://127.0.0.1:$port/quit" >/dev/null || kill "$pid"
  fi
  wait "$pid"
}
export -f run_inner
export build email password token control python user

if [ "${1:-}" = "--inner" ]; then run_inner; exit $?; fi
if [ -n "${DEMO_XVFB:-}" ]; then
  exec_wrap=(bash "$root/scripts/test-desktop.sh")
else
  [ -n "${DISPLAY:-}" ] || { echo "demo: no display (set DEMO_XVFB=1 to run under Xvfb)" >&2; exit 1; }
  exec_wrap=(env KX_NO_X=1 bash "$root/scripts/test-desktop.sh")
fi
"${exec_wrap[@]}" bash -c run_inner
