#!/usr/bin/env bash
# RTSP playback through the engine next to gst-rtsp-server, all on loopback,
# the same H.264/AAC clip for both (named ".wmv" for the engine):
#  - time from PLAY to the first media packet: engine cold (meta and seconds
#    from the stream source), engine warm (from its cache), gst-rtsp-server;
#  - CPU seconds per hour of stream served to a player: the engine process
#    (warm) next to the gst-rtsp-server process.
#   bash bench/rtsp/rtsp_bench.sh [BUILD_DIR] [RUNS] [SECONDS]
# BUILD_DIR must hold tools/vodrun/vodrun and servers/vodstreamsrc (a Release
# build gives the figures worth comparing). RUNS first-packet timings of each
# kind (cold needs a fresh stream name each time); SECONDS is the clip length.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-10}
seconds=${3:-60}
vodrun="$build/tools/vodrun/vodrun"
streamsrc="$build/servers/vodstreamsrc"
[ -x "$vodrun" ] || cmake --build "$build" --target vodrun
[ -x "$streamsrc" ] || cmake --build "$build" --target vodstreamsrc
py=/usr/bin/python3 # Debian's, where python3-gi lives
here=bench/rtsp

# gst-rtsp-server's threads outlive SIGTERM.
bench_py=$py bench_hard_kill=1
. bench/lib.sh
bench_setup
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }

mkdir -p "$work/media" "$work/engine"
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=640x360:rate=25" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100" -t "$seconds" \
  -c:v libx264 -preset veryfast -b:v 800k -g 50 -c:a aac -b:a 96k -f mp4 "$work/clip.mp4"
for i in $(seq 0 "$runs"); do ln "$work/clip.mp4" "$work/media/c$i.wmv"; done

source_port=$(free_port)
"$streamsrc" --root "$work/media" --listen "127.0.0.1:$source_port" --log none &
pids+=($!)
wait_port "$source_port"

rtsp_port=$(free_port)
TARSEL_RTSP_PORT=$rtsp_port TARSEL_HTTP_PORT=$(free_port) TARSEL_TCP_PORT=$(free_port) \
  TARSEL_UDT_PORT=$(free_port) TARSEL_CACHE_DIR="$work/engine" \
  TARSEL_REGISTRY_ROOT="$work/engine/registry" "$vodrun" 2>"$work/engine.log" &
engine=$!
pids+=($engine)
wait_port "$rtsp_port"

gst_port=$(free_port)
"$py" "$here/gst_rtsp_serve.py" "$gst_port" "$work/clip.mp4" >"$work/gst.log" 2>&1 &
gst=$!
pids+=($gst)
wait_port "$gst_port"

url() { # name
  local channel="7|$1.wmv|127.0.0.1|$source_port|127.0.0.1|9"
  echo "rtsp://127.0.0.1:$rtsp_port/play?url=${channel//|/%7C}"
}
first() { "$py" "$here/rtspplay.py" "$1" --first-only | field first_packet_ms; }

cold=() warm=() ref=()
for i in $(seq 1 "$runs"); do
  cold+=("$(first "$(url "c$i")")")
  warm+=("$(first "$(url "c$i")")")
  ref+=("$(first "rtsp://127.0.0.1:$gst_port/clip")")
done

# CPU per hour of stream: one whole play of a cached stream, and of the same
# file from gst-rtsp-server (which paces in real time).
"$py" "$here/rtspplay.py" "$(url c0)" >/dev/null # caches c0
before=$(cpu_seconds "$engine")
engine_play=$("$py" "$here/rtspplay.py" "$(url c0)")
engine_cpu=$(awk -v a="$before" -v b="$(cpu_seconds "$engine")" 'BEGIN { print b - a }')
before=$(cpu_seconds "$gst")
gst_play=$("$py" "$here/rtspplay.py" "rtsp://127.0.0.1:$gst_port/clip")
gst_cpu=$(awk -v a="$before" -v b="$(cpu_seconds "$gst")" 'BEGIN { print b - a }')
per_hour() { awk -v c="$1" -v s="$seconds" 'BEGIN { printf "%.2f", c * 3600 / s }'; }

printf 'PLAY to first packet, median of %d (ms):\n' "$runs"
printf '  engine cold (from the stream source) %8.2f\n' "$(printf '%s\n' "${cold[@]}" | median)"
printf '  engine warm (from its cache)         %8.2f\n' "$(printf '%s\n' "${warm[@]}" | median)"
printf '  gst-rtsp-server                      %8.2f\n' "$(printf '%s\n' "${ref[@]}" | median)"
printf 'CPU seconds per hour of stream served (one %ss play):\n' "$seconds"
printf '  engine (warm)    %8s   [%s]\n' "$(per_hour "$engine_cpu")" "$engine_play"
printf '  gst-rtsp-server  %8s   [%s]\n' "$(per_hour "$gst_cpu")" "$gst_play"
