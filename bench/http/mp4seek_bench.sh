#!/usr/bin/env bash
# Times MP4 "start=" answers on two-hour files with a large moov, one with
# the index first and one with it last: our head rewrite in process, the
# engine (vodrun) cold, again and warm with nginx as its origin, and nginx's
# mp4 module answering the same starts, all on loopback in the same run; then
# cold seeks with the origin RTT ms away (the delay relay in front of nginx)
# next to nginx answering through the same relay.
#   bash bench/http/mp4seek_bench.sh [BUILD_DIR] [RUNS] [RTT_MS]
# BUILD_DIR defaults to build/ (scripts/build.sh release); it must hold
# bench/http/mp4seek_bench, bench/http/delayrelay and tools/vodrun/vodrun.
# RTT_MS defaults to 50 (0: no distance table). Needs ffmpeg and nginx
# (Debian nginx-light). Everything it makes lives in a temp folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-5}
rtt=${3:-50}
bench="$build/bench/http/mp4seek_bench"
vodrun="$build/tools/vodrun/vodrun"
relay="$build/bench/http/delayrelay"
[ -x "$bench" ] || cmake --build "$build" --target mp4seek_bench
[ -x "$vodrun" ] || cmake --build "$build" --target vodrun
[ -x "$relay" ] || cmake --build "$build" --target delayrelay
. bench/lib.sh
bench_setup

# A 10-second clip looped 720 times, streams copied: 2 hours, 25 fps H.264
# with B-frames and 44.1 kHz AAC; once with the moov first, once after the
# media (as encoders write it without faststart).
mkdir -p "$work/media"
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=44100 -t 10 \
  -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -b:a 32k "$work/clip.mp4"
ffmpeg -nostdin -loglevel error -y -stream_loop 719 -i "$work/clip.mp4" -c copy \
  -movflags +faststart "$work/media/first.mp4"
ffmpeg -nostdin -loglevel error -y -stream_loop 719 -i "$work/clip.mp4" -c copy \
  "$work/media/last.mp4"
# Fresh names of the same files for the engine's cold seeks (3 starts, near
# and far), and one for its warm seeks.
for f in first last; do
  for i in $(seq $((runs * 6))); do ln "$work/media/$f.mp4" "$work/media/$f-c$i.mp4"; done
  ln "$work/media/$f.mp4" "$work/media/$f-w.mp4"
done

port=$(free_port)
nginx_start nginx "$port" "root $work/media;
    location ~ \\.mp4\$ { mp4; mp4_max_buffer_size 64m; }"

http_port=$(free_port)
TARSEL_LOG=none TARSEL_HTTP_PORT=$http_port TARSEL_RTSP_PORT=$(free_port) \
  TARSEL_TCP_PORT=$(free_port) TARSEL_UDT_PORT=$(free_port) TARSEL_CACHE_DIR="$work/cache" \
  TARSEL_REGISTRY_ROOT="$work/registry" "$vodrun" 2>"$work/engine.log" &
pids+=($!)
wait_port "$http_port"
far=()
if [ "$rtt" -gt 0 ]; then
  "$relay" "$port" "$rtt" >"$work/relay.port" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/relay.port" ] && break; sleep 0.05; done
  far=(--relay "$(cat "$work/relay.port")" --rtt "$rtt")
fi
"$bench" --runs "$runs" --nginx "$port" --engine "$http_port" "${far[@]}" \
  "$work/media/first.mp4" "$work/media/last.mp4"
