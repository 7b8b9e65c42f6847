#!/usr/bin/env bash
# Runs e2e.mjs: installs playwright-core here from the committed lock file (no
# browser download), lays out an installation (Tarsel, the engine, the native
# host), installs the native-messaging manifest with scripts/install-browser.sh
# into a fresh Chromium user-data folder, and drives Debian's chromium inside
# new network, PID and mount namespaces (loopback only; every process started
# there ends with the run).
#
#   run.sh TARSEL_BIN ENGINE_LIB NATIVE_HOST_BIN
# Exit 77 (skipped) when chromium, node or the namespaces are not available.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
tarsel="$1" engine="$2" native_host="$3"

if [ ! -x /usr/bin/chromium ] || ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIP: needs Debian's chromium, node and npm"
  exit 77
fi
if ! (cd "$here" && { [ -d node_modules/playwright-core ] ||
    npm ci --no-audit --no-fund --loglevel=error; }); then
  echo "SKIP: playwright-core could not be installed"
  exit 77
fi
# --kill-child: whatever ends this script ends the namespace and all in it.
ns=(unshare --net --pid --mount-proc --fork --kill-child)
[ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --net --pid --mount-proc --fork --kill-child)
if ! "${ns[@]}" true 2>/dev/null; then
  echo "SKIP: cannot create namespaces"
  exit 77
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tarsel-chromium.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/install" "$work/home" "$work/cache"
cp "$tarsel" "$work/install/Tarsel"
ln -s "$engine" "$work/install/libvod.so"
cp "$native_host" "$work/install/tarsel-native-host"
cp -r "$repo/plugins/webext/extension" "$work/extension"
HOME="$work/home" bash "$repo/scripts/install-browser.sh" --host "$work/install/tarsel-native-host" \
  --chromium-dir "$work/user-data" --firefox-dir "$work/home/.mozilla"

export HOME="$work/home" TARSEL_CACHE_DIR="$work/cache" TARSEL_REGISTRY_ROOT="$work/registry"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
# bash stays the namespace's first process (it reaps what the browser leaves).
"${ns[@]}" bash -c 'ip link set lo up && cd "$1" && node e2e.mjs --extension "$2" --user-data "$3"' \
  _ "$here" "$work/extension" "$work/user-data"
