# What the benchmark scripts share: a temp folder and the processes they
# start, both cleaned up on exit, free loopback ports, CPU time of a process,
# medians and nginx instances. Sourced (not run) by a script that has already
# set -euo pipefail:
#   . bench/lib.sh
#   bench_setup              # work=<temp folder>, pids=(), the exit trap
#   nginx_start NAME PORT SERVER-BLOCK [HTTP-LINES]
# Scripts whose servers outlive SIGTERM set bench_hard_kill=1 first.

bench_py=${bench_py:-python3}
bench_hard_kill=${bench_hard_kill:-0}

bench_cleanup() {
  # A killed process's status must not end the clean-up (set -e).
  if [ "$bench_hard_kill" = 1 ]; then
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    sleep 1
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
  else
    for p in "${pids[@]}"; do { kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; } || true; done
  fi
  rm -rf "$work"
  return 0
}

bench_setup() {
  work=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
}

free_port() {
  "$bench_py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

# An nginx in the foreground under $work/NAME listening on 127.0.0.1:PORT
# with SERVER-BLOCK inside its server block and HTTP-LINES (e.g. a cache
# path) in its http block; its pid joins pids and is nginx_pid. Returns once
# the port accepts connections.
nginx_start() { # name port server-block [http-lines]
  mkdir -p "$work/$1"
  cat > "$work/$1/nginx.conf" <<CONF
daemon off;
master_process off;
pid $work/$1/nginx.pid;
error_log $work/$1/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/$1/body;
  proxy_temp_path $work/$1/proxy;
  fastcgi_temp_path $work/$1/fastcgi;
  uwsgi_temp_path $work/$1/uwsgi;
  scgi_temp_path $work/$1/scgi;
  ${4:-}
  server {
    listen 127.0.0.1:$2;
    $3
  }
}
CONF
  "$nginx_bin" -p "$work/$1" -c "$work/$1/nginx.conf" -e "$work/$1/error.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_port "$2"
}
