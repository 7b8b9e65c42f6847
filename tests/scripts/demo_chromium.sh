#!/usr/bin/env bash
# Runs scripts/demo.sh (without its partner) on the binaries of a build tree
# inside new network, PID and mount namespaces (loopback only; everything
# started there ends with the run) and drives Debian's chromium at it with
# demo_status.mjs. playwright-core comes from the plug-in browser test's lock
# file (no browser download). The status page's screenshot is kept.
#
#   demo_chromium.sh BUILD_DIR SCREENSHOT
# Exit 77 (skipped) without chromium, node, npm, ffmpeg, nginx or namespaces.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$(cd "$1" && pwd)"
shot="$2"
modules="$repo/tests/plugins/chromium"

for tool in node npm ffmpeg nginx python3 curl; do
  command -v "$tool" >/dev/null || { echo "SKIP: needs $tool"; exit 77; }
done
[ -x /usr/bin/chromium ] || { echo "SKIP: needs Debian's chromium"; exit 77; }
if ! (cd "$modules" && { [ -d node_modules/playwright-core ] ||
    npm ci --no-audit --no-fund --loglevel=error; }); then
  echo "SKIP: playwright-core could not be installed"
  exit 77
fi
ns=(unshare --net --pid --mount-proc --fork --kill-child)
[ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --net --pid --mount-proc --fork --kill-child)
if ! "${ns[@]}" true 2>/dev/null; then
  echo "SKIP: cannot create namespaces"
  exit 77
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tarsel-demo-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$(dirname "$shot")"
# The script resolves playwright-core from its own folder.
cp "$here/demo_status.mjs" "$work/"
ln -s "$modules/node_modules" "$work/node_modules"

export HOME="$work/home" TMPDIR="$work" DEMO_BUILD="$build"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
"${ns[@]}" bash -c '
  set -euo pipefail
  ip link set lo up
  bash "$1/scripts/demo.sh" --no-partner > "$2/demo.out" 2>&1 &
  demo=$!
  for _ in $(seq 1200); do
    grep -q "Status page:" "$2/demo.out" && break
    kill -0 $demo 2>/dev/null || break
    sleep 0.1
  done
  cat "$2/demo.out"
  player=$(sed -n "s/^  Player page: *//p" "$2/demo.out")
  status=$(sed -n "s/^  Status page: *\([^ ]*\).*/\1/p" "$2/demo.out")
  [ -n "$player" ] && [ -n "$status" ] || { echo "FAIL: the demo printed no addresses"; exit 1; }
  rc=0
  node "$2/demo_status.mjs" --player "$player" --status "$status" --shot "$3" || rc=$?
  kill $demo; wait $demo || true
  exit $rc
' _ "$repo" "$work" "$shot"
