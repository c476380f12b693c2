# shellcheck shell=bash
# Sourced by the benchmark scripts (run_bench.sh, run_latency_bench.sh), with ROOT set to the
# source tree: the driver's build, the work folder, and nginx serving "$WORK/www" from its own
# prefix in "$WORK/nginx" on a free port of 127.0.0.1. The scripts set BUILD (0: use the driver
# as built); start_work sets WORK.

BUILD_DIR="$ROOT/build-bench"
DRIVER="$BUILD_DIR/bench/quilvo_bench"
NGINX=/usr/sbin/nginx
PYTHON=$(command -v /usr/bin/python3 || command -v python3 || true)

# A whole number, at least 1.
whole() { case "$1" in '' | *[!0-9]*) return 1 ;; esac; [ "$1" -ge 1 ]; }

# Exits 2 naming the first of nginx, python3 and the given tools that is missing.
need_tools() {
  for tool in "$NGINX" "${PYTHON:-python3}" "$@"; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
  done
}

# Builds quilvo_bench (Release) in $BUILD_DIR; exits 2, with the end of the log, when that fails.
build_driver() {
  echo "building quilvo_bench (Release) in $BUILD_DIR" >&2
  mkdir -p "$BUILD_DIR"
  if ! { cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILVO_TESTS=OFF &&
    cmake --build "$BUILD_DIR" -j4 --target quilvo_bench; } >"$BUILD_DIR/quilvo_bench-build.log" 2>&1; then
    tail -n 40 "$BUILD_DIR/quilvo_bench-build.log" >&2
    echo "the Release build failed; full output in $BUILD_DIR/quilvo_bench-build.log" >&2
    exit 2
  fi
}

# Stops what the script started (the relay, nginx) and removes $WORK, on any exit, Ctrl-C included.
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "${RELAY_PID:-}" ]; then
    kill -TERM "$RELAY_PID" 2>/dev/null || true
    wait "$RELAY_PID" 2>/dev/null || true
  fi
  stop_nginx
  [ -n "${WORK:-}" ] && rm -rf "$WORK"
  exit "$status"
}

# Builds the driver unless BUILD is 0, checks it is there, and makes WORK, a temporary folder named
# after $1 (with "www", "nginx/temp", "out" and "tmp"), removed by cleanup on any exit.
start_work() {
  WORK=""
  NGINX_PID=""
  RELAY_PID=""
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if [ "$BUILD" = 1 ]; then build_driver; fi
  [ -x "$DRIVER" ] || { echo "no driver at $DRIVER (run without --no-build)" >&2; exit 2; }
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  mkdir -p "$WORK/www" "$WORK/nginx/temp" "$WORK/out" "$WORK/tmp"
  # The drivers' own scratch folders go inside ours, so an interrupted run leaves nothing behind.
  export TMPDIR="$WORK/tmp"
}

free_port() {
  "$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_nginx() {
  local port="$1" conf="$WORK/nginx/nginx.conf" user=""
  # Workers would otherwise switch to nobody, who may not read a root-owned temporary folder.
  [ "$(id -u)" = 0 ] && user="user root;"
  cat >"$conf" <<EOF
$user
daemon off;
master_process on;
worker_processes auto;
pid "$WORK/nginx/nginx.pid";
error_log "$WORK/nginx/error.log" warn;
events { worker_connections 4096; }
http {
  default_type application/octet-stream;
  access_log off;
  client_body_temp_path "$WORK/nginx/temp/client_body";
  proxy_temp_path "$WORK/nginx/temp/proxy";
  fastcgi_temp_path "$WORK/nginx/temp/fastcgi";
  uwsgi_temp_path "$WORK/nginx/temp/uwsgi";
  scgi_temp_path "$WORK/nginx/temp/scgi";
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port;
    root "$WORK/www";
  }
}
EOF
  "$NGINX" -p "$WORK/nginx" -c "$conf" -e "$WORK/nginx/error.log" &
  NGINX_PID=$!
}

# Starts nginx and sets NGINX_PID and BASE ("http://127.0.0.1:PORT"); exits 1 when it cannot. A free
# port can be taken between asking and binding: nginx then exits, and we try another.
serve_nginx() {
  local code
  head -c 2 /dev/zero >"$WORK/www/probe.bin"
  BASE=""
  for _ in 1 2 3 4 5; do
    PORT=$(free_port)
    start_nginx "$PORT"
    for _ in $(seq 100); do
      if ! kill -0 "$NGINX_PID" 2>/dev/null; then break; fi
      code=$(curl -s -o /dev/null -w '%{http_code}' -r 0-0 "http://127.0.0.1:$PORT/probe.bin" || true)
      if [ "$code" = 206 ]; then BASE="http://127.0.0.1:$PORT"; break; fi
      sleep 0.05
    done
    [ -n "$BASE" ] && break
    kill -TERM "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=""
  done
  [ -n "$BASE" ] || { echo "nginx did not start; its log:" >&2; cat "$WORK/nginx/error.log" >&2 || true; exit 1; }
}

# Stops the nginx serve_nginx started, its workers too; nothing when none runs.
stop_nginx() {
  if [ -n "${NGINX_PID:-}" ] && kill -0 "$NGINX_PID" 2>/dev/null; then
    local children
    children=$(pgrep -P "$NGINX_PID" || true)
    kill -TERM "$NGINX_PID" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$NGINX_PID" 2>/dev/null || break; sleep 0.05; done
    # shellcheck disable=SC2086
    kill -KILL "$NGINX_PID" $children 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
}
