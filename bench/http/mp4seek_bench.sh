#!/usr/bin/env bash
# Times MP4 "start=" answers on a two-hour file with a large moov: ours
# (CMp4File) next to nginx's mp4 module on a private loopback port.
#   bash bench/http/mp4seek_bench.sh [BUILD_DIR] [RUNS]
# BUILD_DIR defaults to build/ (scripts/build.sh release). Needs ffmpeg and
# nginx (Debian nginx-light). Everything it makes lives in a temp folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-10}
bench="$build/bench/http/mp4seek_bench"
[ -x "$bench" ] || cmake --build "$build" --target mp4seek_bench
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A 10-second clip looped 720 times, streams copied: 2 hours, 25 fps H.264
# with B-frames and 44.1 kHz AAC, moov first.
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=44100 -t 10 \
  -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -b:a 32k "$work/clip.mp4"
ffmpeg -nostdin -loglevel error -y -stream_loop 719 -i "$work/clip.mp4" -c copy \
  -movflags +faststart "$work/long.mp4"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work;
    location ~ \.mp4\$ { mp4; mp4_max_buffer_size 64m; }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
"$bench" "$work/long.mp4" --nginx "$port" /long.mp4 --runs "$runs"
