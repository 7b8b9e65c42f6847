#!/usr/bin/env bash
# The system at work in one command: makes a one-minute lecture with ffmpeg,
# serves it with its CRC side file (tools/mkcrc) from an nginx on loopback,
# starts a tracker and - when run as root - a second engine in a network
# namespace of its own that has played the lecture already (a partner), then
# starts Tarsel and prints the address of a small player page and of the
# engine's status page. Ctrl-C (or SIGTERM) stops everything it started.
#
#   bash scripts/demo.sh [--no-partner]
#
# Environment: DEMO_BUILD=DIR uses the binaries of that build tree as they are
# (no package installation, no build); DEMO_WEB_PORT (default 8088) is the
# player page's port; TARSEL_HTTP_PORT (default 29180) the engine's.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

partner=1
[ "${1:-}" = "--no-partner" ] && partner=0
[ "$(id -u)" -eq 0 ] || partner=0

if [ -z "${DEMO_BUILD:-}" ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh release
  DEMO_BUILD=$repo/build
fi
build=$(cd "$DEMO_BUILD" && pwd)
for bin in host/Tarsel host/libvod.so tools/vodrun/vodrun tools/vodrun/libvod.so \
           servers/vodtracker tools/mkcrc/mkcrc; do
  [ -e "$build/$bin" ] || { echo "demo: $build/$bin is missing (build first)" >&2; exit 1; }
done

web_port=${DEMO_WEB_PORT:-8088}
engine_port=${TARSEL_HTTP_PORT:-29180}
tracker_port=${DEMO_TRACKER_PORT:-7000}
ns=tdemo$$
work=$(mktemp -d "${TMPDIR:-/tmp}/tarsel-demo.XXXXXX")
pids=()

cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$partner" = 1 ]; then
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    ip link del "${ns}a" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

wait_for() { # seconds, then a command that must succeed
  local n=$(( $1 * 10 )); shift
  until "$@" >/dev/null 2>&1; do
    n=$((n - 1)); [ "$n" -gt 0 ] || return 1; sleep 0.1
  done
}

# The origin's address must be the same for both engines: a file is known by
# its origin URL. With a partner that is the host's end of the namespace link.
host_ip=127.0.0.1
if [ "$partner" = 1 ]; then
  host_ip=10.213.0.1
  ip netns add "$ns"
  ip link add "${ns}a" type veth peer name "${ns}b"
  ip link set "${ns}b" netns "$ns"
  ip addr add "$host_ip/24" dev "${ns}a"
  ip link set "${ns}a" up
  ip -n "$ns" addr add 10.213.0.2/24 dev "${ns}b"
  ip -n "$ns" link set "${ns}b" up
  ip -n "$ns" link set lo up
fi

echo "demo: making the lecture (60 s of video and sound)..."
mkdir -p "$work/www" "$work/nginx" "$work/cache" "$work/partner"
ffmpeg -nostdin -hide_banner -loglevel error \
  -f lavfi -i "testsrc2=size=640x360:rate=25:duration=60" \
  -f lavfi -i "sine=frequency=330:sample_rate=44100:duration=60" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 -c:a aac -b:a 96k \
  -movflags +faststart "$work/www/lecture.mp4"
"$build/tools/mkcrc/mkcrc" "$work/www/lecture.mp4"

# The channel URL: id|path|origin host|origin port|tracker host|tracker port.
channel="7|/lecture.mp4|$host_ip|$web_port|$host_ip|$tracker_port"
enc=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' \
  "$channel")
play_path="/play?url=$enc"

cat > "$work/www/index.html" <<EOF
<!doctype html>
<html><head><meta charset="utf-8"><title>Lecture 1</title>
<style>body{font-family:sans-serif;margin:2em}</style></head>
<body><h1>Lecture 1</h1>
<video id="lecture" controls muted autoplay width="640"
  src="http://127.0.0.1:$engine_port$play_path"></video>
<p>Played through the engine on 127.0.0.1:$engine_port;
see <a href="http://127.0.0.1:$engine_port/status">its status page</a>.</p>
</body></html>
EOF

cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; video/mp4 mp4; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$web_port;
    $( [ "$host_ip" != 127.0.0.1 ] && echo "listen $host_ip:$web_port;" )
    root $work/www;
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
wait_for 10 curl -sf -o /dev/null "http://127.0.0.1:$web_port/index.html" ||
  { echo "demo: nginx did not start (port $web_port taken?)" >&2; exit 1; }

"$build/servers/vodtracker" --listen "$host_ip:$tracker_port" --log warning &
pids+=($!)

export TARSEL_LOG=${TARSEL_LOG:-info}
if [ "$partner" = 1 ]; then
  echo "demo: starting the partner engine in network namespace $ns (10.213.0.2)..."
  ip netns exec "$ns" env TARSEL_CACHE_DIR="$work/partner" \
    TARSEL_REGISTRY_ROOT="$work/partner/registry" TARSEL_LOG_FILE="$work/partner/engine.log" \
    "$build/tools/vodrun/vodrun" 2>/dev/null &
  pids+=($!)
  wait_for 30 ip netns exec "$ns" curl -s -o /dev/null "http://127.0.0.1:29180/status.json"
  echo "demo: the partner plays the lecture once, so that it holds it..."
  ip netns exec "$ns" curl -s -o /dev/null --max-time 120 "http://127.0.0.1:29180$play_path" ||
    echo "demo: the partner's play did not finish; it shares what it got" >&2
fi

echo "demo: starting Tarsel (log: $work/tarsel.log)..."
TARSEL_CACHE_DIR="$work/cache" TARSEL_REGISTRY_ROOT="$work/registry" \
  TARSEL_LOG_FILE="$work/tarsel.log" "$build/host/Tarsel" 2>/dev/null &
pids+=($!)
wait_for 30 curl -sf -o /dev/null "http://127.0.0.1:$engine_port/status.json" ||
  { echo "demo: the engine did not answer on 127.0.0.1:$engine_port" >&2; exit 1; }

cat <<EOF

  Player page:  http://127.0.0.1:$web_port/index.html
  Status page:  http://127.0.0.1:$engine_port/status   (figures: /status.json)

Open the player page in a browser on this machine and watch the status page:
bytes from the origin$( [ "$partner" = 1 ] && echo ", from the partner in $ns" ) and, on a
second play, from the cache. Ctrl-C stops the demo.
EOF
wait "${pids[-1]}"
