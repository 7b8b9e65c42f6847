#!/usr/bin/env bash
# A play through the engine when its cache has no room against the same play
# with room, same run, all on loopback with nginx as the origin:
#  - time to first byte and delivery rate of a first play (every chunk comes
#    from the origin): one engine whose cache keeps no chunk (its reserve
#    is larger than the disk: every chunk passes through), one with room
#    (every chunk is stored, then sent).
#   bash bench/http/fullcache_bench.sh [BUILD_DIR] [FILES]
# BUILD_DIR must hold tools/vodrun/vodrun (a Release build gives the figures
# worth comparing). FILES distinct 3 MB files are played through each engine:
# a file without a known playing rate is fetched at full speed only up to
# about 3.5 MB ahead of the player, so the rate of a larger one is the
# pacing's, not the machine's.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
files=${2:-10}
vodrun="$build/tools/vodrun/vodrun"
[ -x "$vodrun" ] || cmake --build "$build" --target vodrun
. bench/lib.sh
bench_setup

mkdir -p "$work/media"
for i in $(seq "$files"); do head -c 3000000 /dev/urandom > "$work/media/f$i.bin"; done
origin_port=$(free_port)
nginx_start nginx "$origin_port" "root $work/media;"

start_engine() { # name reserve; sets engine_port (no subshell: it owns the cleanup)
  local port
  port=$(free_port)
  TARSEL_LOG=none TARSEL_HTTP_PORT=$port TARSEL_RTSP_PORT=$(free_port) \
    TARSEL_TCP_PORT=$(free_port) TARSEL_UDT_PORT=$(free_port) TARSEL_CACHE_DIR="$work/$1" \
    TARSEL_CACHE_RESERVE=$2 TARSEL_REGISTRY_ROOT="$work/$1-registry" "$vodrun" \
    2>"$work/$1.log" &
  pids+=($!)
  wait_port "$port"
  engine_port=$port
}
start_engine full 1000000000000000000
full_port=$engine_port
start_engine room 0
room_port=$engine_port
tracker_port=$(free_port)
engine_url() { echo "http://127.0.0.1:$1/play?url=1%7C$2%7C127.0.0.1%7C$origin_port%7C127.0.0.1%7C$tracker_port"; }

# "seconds-to-first-byte seconds-total bytes" of one play, checked whole.
play() {
  curl -s -o "$work/out" -w '%{time_starttransfer} %{time_total} %{size_download}\n' "$1"
  cmp -s "$work/out" "$work/media/$2" || { echo "answer for $2 differs from the file" >&2; exit 1; }
}
: > "$work/t_full"; : > "$work/t_room"
for i in $(seq "$files"); do
  # Alternating, so that both see the same machine load.
  play "$(engine_url "$full_port" "/f$i.bin")" "f$i.bin" >> "$work/t_full"
  play "$(engine_url "$room_port" "/f$i.bin")" "f$i.bin" >> "$work/t_room"
done
report() { # label file
  printf '  %-34s %8.2f ms  %8.1f MB/s\n' "$1" \
    "$(awk '{ print $1 * 1000 }' "$2" | median)" \
    "$(awk '{ print $3 / $2 / 1000000 }' "$2" | median)"
}
echo "first play of a 3 MB file, median of $files (time to first byte, delivery rate):"
report "cache full (chunks pass through)" "$work/t_full"
report "cache with room (chunks stored)" "$work/t_room"
