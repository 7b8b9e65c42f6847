#!/usr/bin/env bash
# HTTP playback through the engine next to nginx, all on loopback:
#  - time to first byte: engine cold (chunk 1 fetched from the origin) and
#    warm (from the cache), nginx serving the file directly, and nginx as a
#    slice + proxy_cache in front of the same origin (cold and warm);
#  - CPU time per GB delivered to a player for a cached file: the engine
#    process next to the nginx origin serving the same bytes;
#  - cold delivery of a 6 Mbit/s lecture (24 s, made by ffmpeg) from an
#    origin 0, 50 and 100 ms away (the delay relay in front of nginx), as a
#    multiple of its playing rate, and its time to first byte, next to nginx
#    sending it over the same distance;
#  - time to first byte of a cold play from an origin 50 and 100 ms away
#    whose connections start slowly (the relay models TCP slow start), next
#    to nginx over the same relay.
#   bash bench/http/playback_bench.sh [BUILD_DIR] [FILES] [DOWNLOADS]
# BUILD_DIR must hold tools/vodrun/vodrun (a Release build gives the figures
# worth comparing). FILES distinct files are timed (cold needs a fresh file
# each time); DOWNLOADS downloads of a 6 MB cached file make the CPU figure
# (the file stays inside the engine's send pacing allowance, which a player
# would otherwise hold to its playing rate).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
files=${2:-20}
downloads=${3:-100}
vodrun="$build/tools/vodrun/vodrun"
relay="$build/bench/http/delayrelay"
[ -x "$vodrun" ] || cmake --build "$build" --target vodrun
[ -x "$relay" ] || cmake --build "$build" --target delayrelay
. bench/lib.sh
bench_setup
ttfb() { curl -s -o /dev/null -w '%{time_starttransfer}\n' "$1"; }

mkdir -p "$work/media" "$work/cache"
for i in $(seq "$files"); do head -c 1048576 /dev/urandom > "$work/media/f$i.bin"; done
head -c 6000000 /dev/urandom > "$work/media/big.bin"

origin_port=$(free_port)
proxy_port=$(free_port)
nginx_start origin "$origin_port" "root $work/media;"
origin_pid=$nginx_pid
nginx_start proxy "$proxy_port" "location / {
      slice 102400;
      proxy_cache media;
      proxy_cache_key \$uri\$slice_range;
      proxy_set_header Range \$slice_range;
      proxy_cache_valid 200 206 1h;
      proxy_pass http://127.0.0.1:$origin_port;
    }" "proxy_cache_path $work/proxy/cache levels=1:2 keys_zone=media:10m max_size=1g;"

http_port=$(free_port)
TARSEL_LOG=none TARSEL_HTTP_PORT=$http_port TARSEL_RTSP_PORT=$(free_port) \
  TARSEL_TCP_PORT=$(free_port) TARSEL_UDT_PORT=$(free_port) TARSEL_CACHE_DIR="$work/cache" \
  TARSEL_REGISTRY_ROOT="$work/registry" "$vodrun" 2>"$work/engine.log" &
engine_pid=$!
pids+=("$engine_pid")
wait_port "$http_port"
tracker_port=$(free_port)
engine_url() { echo "http://127.0.0.1:$http_port/play?url=1%7C$1%7C127.0.0.1%7C$origin_port%7C127.0.0.1%7C$tracker_port"; }

: > "$work/t_cold"; : > "$work/t_warm"; : > "$work/t_nginx"; : > "$work/t_pcold"; : > "$work/t_pwarm"
for i in $(seq "$files"); do
  ttfb "$(engine_url "/f$i.bin")" >> "$work/t_cold"
  ttfb "$(engine_url "/f$i.bin")" >> "$work/t_warm"
  ttfb "http://127.0.0.1:$origin_port/f$i.bin" >> "$work/t_nginx"
  ttfb "http://127.0.0.1:$proxy_port/f$i.bin" >> "$work/t_pcold"
  ttfb "http://127.0.0.1:$proxy_port/f$i.bin" >> "$work/t_pwarm"
done
echo "time to first byte, median of $files files of 1 MiB (ms):"
printf '  %-36s %8.2f\n' "engine, cold (origin fetch)" "$(median < "$work/t_cold" | awk '{print $1*1000}')"
printf '  %-36s %8.2f\n' "engine, warm (cache)" "$(median < "$work/t_warm" | awk '{print $1*1000}')"
printf '  %-36s %8.2f\n' "nginx direct" "$(median < "$work/t_nginx" | awk '{print $1*1000}')"
printf '  %-36s %8.2f\n' "nginx slice+proxy_cache, cold" "$(median < "$work/t_pcold" | awk '{print $1*1000}')"
printf '  %-36s %8.2f\n' "nginx slice+proxy_cache, warm" "$(median < "$work/t_pwarm" | awk '{print $1*1000}')"

# CPU per GB: the big file once through the engine to cache it, then
# DOWNLOADS times from the cache; the same downloads from nginx.
big_url=$(engine_url /big.bin)
curl -s -o "$work/big.out" "$big_url"
cmp -s "$work/big.out" "$work/media/big.bin" || { echo "engine answer differs from the file" >&2; exit 1; }
kill -STOP "$origin_pid" # the cached downloads must not need the origin
run_downloads() { # url pid -> "seconds cpu-seconds bytes"
  local before after start end
  before=$(cpu_seconds "$2"); start=$(date +%s.%N)
  for _ in $(seq "$downloads"); do curl -s -o /dev/null "$1"; done
  end=$(date +%s.%N); after=$(cpu_seconds "$2")
  echo "$(echo "$end - $start" | bc) $(echo "$after - $before" | bc) $((downloads * 6000000))"
}
read -r e_wall e_cpu e_bytes <<<"$(run_downloads "$big_url" "$engine_pid")"
kill -CONT "$origin_pid"
read -r n_wall n_cpu n_bytes <<<"$(run_downloads "http://127.0.0.1:$origin_port/big.bin" "$origin_pid")"
echo "cached 6 MB file, $downloads downloads ($(echo "scale=2; $e_bytes / 1000000000" | bc) GB):"
printf '  %-36s %8.3f CPU s/GB  %8.1f MB/s\n' "engine (from its cache)" \
  "$(echo "scale=6; $e_cpu / ($e_bytes / 1000000000)" | bc)" "$(echo "scale=3; $e_bytes / $e_wall / 1000000" | bc)"
printf '  %-36s %8.3f CPU s/GB  %8.1f MB/s\n' "nginx (file from disk)" \
  "$(echo "scale=6; $n_cpu / ($n_bytes / 1000000000)" | bc)" "$(echo "scale=3; $n_bytes / $n_wall / 1000000" | bc)"

# Cold delivery from a distant origin: each distance plays its own copy of
# the lecture (so it is cold); nginx sends the same copy over the same relay.
if command -v ffmpeg >/dev/null; then
  ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 \
    -f lavfi -i sine=frequency=440:sample_rate=44100 -t 24 -c:v libx264 -preset veryfast \
    -pix_fmt yuv420p -g 25 -b:v 6000k -minrate 6000k -maxrate 6000k -bufsize 3000k \
    -x264-params nal-hrd=cbr -c:a aac -b:a 64k -movflags +faststart "$work/lecture.mp4"
  seconds=24
  size=$(stat -c %s "$work/lecture.mp4")
  echo "cold play of a $(echo "scale=1; $size * 8 / $seconds / 1000000" | bc) Mbit/s lecture ($seconds s, $size bytes): delivery as a multiple of real time"
  for rtt in 0 50 100; do
    cp "$work/lecture.mp4" "$work/media/lecture$rtt.mp4"
    port=$origin_port
    if [ "$rtt" != 0 ]; then
      "$relay" "$origin_port" "$rtt" > "$work/relay$rtt" &
      pids+=($!)
      for _ in $(seq 100); do [ -s "$work/relay$rtt" ] && break; sleep 0.05; done
      port=$(head -1 "$work/relay$rtt")
    fi
    url="http://127.0.0.1:$http_port/play?url=1%7C/lecture$rtt.mp4%7C127.0.0.1%7C$port%7C127.0.0.1%7C$tracker_port"
    read -r ef e < <(curl -s -o "$work/lecture.out" -w '%{time_starttransfer} %{time_total}\n' "$url")
    cmp -s "$work/lecture.out" "$work/lecture.mp4" || echo "  engine answer at $rtt ms differs from the file" >&2
    read -r nf n < <(curl -s -o /dev/null -w '%{time_starttransfer} %{time_total}\n' \
      "http://127.0.0.1:$port/lecture$rtt.mp4")
    printf '  %3d ms  engine %7.2f s (%5.2f x)   nginx over the same distance %6.2f s (%6.2f x)\n' \
      "$rtt" "$e" "$(echo "scale=2; $seconds / $e" | bc)" "$n" "$(echo "scale=2; $seconds / $n" | bc)"
    printf '          first byte: engine %7.1f ms, nginx %7.1f ms\n' \
      "$(echo "$ef * 1000" | bc)" "$(echo "$nf * 1000" | bc)"
  done
fi

# A fresh connection sends about 14 KB in its first round trip and twice as
# much in each next one: a whole 100 KB chunk takes three more round trips
# than its first bytes. Each file goes through a relay of its own, so no
# connection is warm (a first play from that site); nginx over the same
# relay shows what two round trips (connect, request) cost there.
far=5
echo "time to first byte, origin at a distance with TCP slow start, median of $far files of 1 MiB (ms):"
for rtt in 50 100; do
  : > "$work/s_engine"; : > "$work/s_nginx"
  for i in $(seq "$far"); do
    "$relay" "$origin_port" "$rtt" slowstart > "$work/slow$rtt-$i" &
    relay_pid=$!
    pids+=("$relay_pid")
    for _ in $(seq 100); do [ -s "$work/slow$rtt-$i" ] && break; sleep 0.05; done
    port=$(head -1 "$work/slow$rtt-$i")
    cp "$work/media/f1.bin" "$work/media/slow$rtt-$i.bin"
    ttfb "http://127.0.0.1:$http_port/play?url=1%7C/slow$rtt-$i.bin%7C127.0.0.1%7C$port%7C127.0.0.1%7C$tracker_port" >> "$work/s_engine"
    ttfb "http://127.0.0.1:$port/slow$rtt-$i.bin" >> "$work/s_nginx"
    kill "$relay_pid" 2>/dev/null || true
  done
  printf '  %3d ms  engine, cold %7.1f   nginx %7.1f   two round trips %4d\n' "$rtt" \
    "$(median < "$work/s_engine" | awk '{print $1*1000}')" "$(median < "$work/s_nginx" | awk '{print $1*1000}')" \
    "$((2 * rtt))"
done
