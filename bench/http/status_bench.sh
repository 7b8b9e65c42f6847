#!/usr/bin/env bash
# What the status page costs: the engine's CPU time over the same stretch
# with nobody looking, and with a headless browser showing /status (the page
# reloads itself every 2 s), plus the CPU time per /status and /status.json
# answer over back-to-back requests. All on loopback.
#   bash bench/http/status_bench.sh [BUILD_DIR] [SECONDS]
# BUILD_DIR must hold tools/vodrun/vodrun (a Release build gives the figures
# worth comparing). Without Debian's chromium, curl fetches the page at the
# browser's pace instead.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
seconds=${2:-30}
vodrun="$build/tools/vodrun/vodrun"
[ -x "$vodrun" ] || cmake --build "$build" --target vodrun

. bench/lib.sh
bench_setup

port=$(free_port)
TARSEL_HTTP_PORT=$port TARSEL_RTSP_PORT=$(free_port) TARSEL_TCP_PORT=$(free_port) \
  TARSEL_UDT_PORT=$(free_port) TARSEL_CACHE_DIR="$work" TARSEL_REGISTRY_ROOT="$work/registry" \
  ASAN_OPTIONS=detect_leaks=0 "$vodrun" >/dev/null 2>&1 &
engine=$!
pids+=("$engine")
for _ in $(seq 300); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/status.json" && break
  sleep 0.1
done
status="http://127.0.0.1:$port/status"
sleep 2 # let the start-up settle

before=$(cpu_seconds "$engine")
sleep "$seconds"
idle=$(awk -v a="$before" -v b="$(cpu_seconds "$engine")" 'BEGIN { print b - a }')

before=$(cpu_seconds "$engine")
if [ -x /usr/bin/chromium ]; then
  looker="chromium"
  /usr/bin/chromium --headless=new --no-sandbox --disable-gpu --disable-background-networking \
    --disable-component-update --no-first-run --user-data-dir="$work/browser" \
    "$status" >/dev/null 2>&1 &
  browser=$!
  pids+=("$browser")
  sleep "$seconds"
  kill "$browser" 2>/dev/null && wait "$browser" 2>/dev/null || true
else
  looker="curl every 2 s"
  end=$((SECONDS + seconds))
  while [ $SECONDS -lt $end ]; do curl -s -o /dev/null "$status"; sleep 2; done
fi
watched=$(awk -v a="$before" -v b="$(cpu_seconds "$engine")" 'BEGIN { print b - a }')

per_answer() { # path: CPU ms per answer over 200 back-to-back requests
  local before after
  before=$(cpu_seconds "$engine")
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port$1"; done
  after=$(cpu_seconds "$engine")
  awk -v a="$before" -v b="$after" 'BEGIN { printf "%.3f", (b - a) * 1000 / 200 }'
}

printf 'engine CPU over %s s, nobody looking:            %6.2f s\n' "$seconds" "$idle"
printf 'engine CPU over %s s, %-22s    %6.2f s\n' "$seconds" "$looker showing /status:" "$watched"
printf 'engine CPU per answer: /status %s ms, /status.json %s ms\n' \
  "$(per_answer /status)" "$(per_answer /status.json)"
