#!/usr/bin/env bash
# Serves a file of random bytes from nginx on 127.0.0.1 and times, in one session and alternately,
# our download (1, 4, 8 and 16 segments) against curl and aria2c. Every timed run ends with the
# file on disk: ours flushes it and checks its SHA-256 itself, each peer is followed by
# `sync FILE`. Prints the medians, our time divided by each peer's and our peak resident memory.
#
#   bench/run_bench.sh [-n ROUNDS] [--size-mib MIB] [--segments "1 4 8 16"] [--no-build]
set -euo pipefail

ROUNDS=5
SIZE_MIB=1024
SEGMENT_COUNTS="1 4 8 16"
BUILD=1
usage() {
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}
while [ $# -gt 0 ]; do
  case "$1" in
    -n | --rounds) ROUNDS="$2"; shift 2 ;;
    --size-mib) SIZE_MIB="$2"; shift 2 ;;
    --segments) SEGMENT_COUNTS="$2"; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    -h | --help) usage 0 ;;
    *) echo "unknown option: $1" >&2; usage 2 ;;
  esac
done
case "$ROUNDS$SIZE_MIB" in *[!0-9]*) echo "rounds and size must be whole numbers" >&2; exit 2 ;; esac
if [ "$ROUNDS" -lt 1 ] || [ "$SIZE_MIB" -lt 1 ]; then echo "rounds and size must be at least 1" >&2; exit 2; fi

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR="$ROOT/build-bench"
DRIVER="$BUILD_DIR/bench/quilvo_bench"
NGINX=/usr/sbin/nginx
PYTHON=$(command -v /usr/bin/python3 || command -v python3)
for tool in "$NGINX" curl aria2c sha256sum cmake ninja "$PYTHON"; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done

WORK=""
NGINX_PID=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$NGINX_PID" ] && kill -0 "$NGINX_PID" 2>/dev/null; then
    local children
    children=$(pgrep -P "$NGINX_PID" || true)
    kill -TERM "$NGINX_PID" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$NGINX_PID" 2>/dev/null || break; sleep 0.05; done
    # shellcheck disable=SC2086
    kill -KILL "$NGINX_PID" $children 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  [ -n "$WORK" ] && rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "$BUILD" = 1 ]; then
  echo "building quilvo_bench (Release) in $BUILD_DIR" >&2
  mkdir -p "$BUILD_DIR"
  if ! { cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILVO_TESTS=OFF &&
    cmake --build "$BUILD_DIR" -j4 --target quilvo_bench; } >"$BUILD_DIR/quilvo_bench-build.log" 2>&1; then
    tail -n 40 "$BUILD_DIR/quilvo_bench-build.log" >&2
    echo "the Release build failed; full output in $BUILD_DIR/quilvo_bench-build.log" >&2
    exit 2
  fi
fi
[ -x "$DRIVER" ] || { echo "no driver at $DRIVER (run without --no-build)" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quilvo-bench.XXXXXX")
mkdir -p "$WORK/www" "$WORK/nginx/temp" "$WORK/out" "$WORK/tmp"
# The driver's own scratch folders go inside ours, so an interrupted run leaves nothing behind.
export TMPDIR="$WORK/tmp"
NAME=file.bin
SOURCE="$WORK/www/$NAME"
SIZE=$((SIZE_MIB * 1048576))

echo "writing $SIZE_MIB MiB of random bytes" >&2
head -c "$SIZE" /dev/urandom >"$SOURCE"
SHA=$(sha256sum "$SOURCE" | cut -d' ' -f1)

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
events { worker_connections 1024; }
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

# A free port can be taken between asking and binding: nginx then exits, and we try another.
URL=""
for _ in 1 2 3 4 5; do
  PORT=$(free_port)
  start_nginx "$PORT"
  for _ in $(seq 100); do
    if ! kill -0 "$NGINX_PID" 2>/dev/null; then break; fi
    code=$(curl -s -o /dev/null -w '%{http_code}' -r 0-0 "http://127.0.0.1:$PORT/$NAME" || true)
    if [ "$code" = 206 ]; then URL="http://127.0.0.1:$PORT/$NAME"; break; fi
    sleep 0.05
  done
  [ -n "$URL" ] && break
  kill -TERM "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=""
done
[ -n "$URL" ] || { echo "nginx did not start; its log:" >&2; cat "$WORK/nginx/error.log" >&2 || true; exit 1; }

echo "machine: $(nproc) CPUs, $(free -h | awk '/^Mem:/ {print $2}') memory, kernel $(uname -r)"
df -h "$WORK" | tail -n 1 | awk '{print "disk:", $1, $2, "size,", $4, "free, mounted on", $6}'
echo "file: $SIZE bytes, sha256 $SHA, served by nginx $("$NGINX" -v 2>&1 | sed 's/.*\///') at $URL"
echo "rounds: $ROUNDS"

RESULTS="$WORK/results.tsv"  # tool, seconds, driver JSON (ours only)
: >"$RESULTS"

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

check_size() {
  local got
  got=$(stat -c %s "$1" 2>/dev/null || echo 0)
  [ "$got" = "$SIZE" ] || { echo "$2 left $got bytes, expected $SIZE" >&2; exit 1; }
}

run_ours() {
  local segments="$1" t0 t1 json
  t0=$(now)
  if ! json=$("$DRIVER" --url "$URL" --segments "$segments" --connections "$segments" --sha256 "$SHA" \
    --dest-dir "$WORK/out"); then
    echo "our download with $segments segments failed: $json" >&2
    exit 1
  fi
  t1=$(now)
  printf 'ours-%s\t%s\t%s\n' "$segments" "$(elapsed "$t0" "$t1")" "$json" >>"$RESULTS"
}

run_curl() {
  local t0 t1
  t0=$(now)
  curl -s -f -o "$WORK/out/$NAME" "$URL" && sync "$WORK/out/$NAME"
  t1=$(now)
  check_size "$WORK/out/$NAME" curl
  printf 'curl\t%s\t\n' "$(elapsed "$t0" "$t1")" >>"$RESULTS"
}

run_aria2c() {
  local t0 t1
  t0=$(now)
  aria2c -q -x8 -s8 --allow-overwrite=true --file-allocation=none -d "$WORK/out" -o "$NAME" "$URL" &&
    sync "$WORK/out/$NAME"
  t1=$(now)
  check_size "$WORK/out/$NAME" aria2c
  printf 'aria2c\t%s\t\n' "$(elapsed "$t0" "$t1")" >>"$RESULTS"
}

TOOLS=()
for s in $SEGMENT_COUNTS; do TOOLS+=("ours $s"); done
TOOLS+=("curl" "aria2c")

for round in $(seq "$ROUNDS"); do
  # Each round starts one tool further on, so no tool always runs right after the same other one.
  n=${#TOOLS[@]}
  for ((k = 0; k < n; k++)); do
    tool=${TOOLS[$(((k + round - 1) % n))]}
    rm -rf "$WORK/out" && mkdir -p "$WORK/out"
    sync  # untimed: whatever the previous run left behind is settled before the next one starts
    case "$tool" in
      ours*) run_ours "${tool#ours }" ;;
      curl) run_curl ;;
      aria2c) run_aria2c ;;
    esac
    echo "round $round: $(tail -n 1 "$RESULTS" | cut -f1,2 | tr '\t' ' ') s" >&2
  done
done
rm -rf "$WORK/out"

"$PYTHON" - "$RESULTS" <<'EOF'
import json, statistics, sys

runs = {}
for line in open(sys.argv[1]):
    tool, seconds, payload = line.rstrip("\n").split("\t", 2)
    runs.setdefault(tool, []).append((float(seconds), json.loads(payload) if payload else None))

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None

def fmt(v, digits=2):
    return "-" if v is None else f"{v:.{digits}f}"

print()
phases = ("download", "copy", "flush", "cleanup", "digest")
print("median seconds per run (wall clock of the whole command) and, for ours, of each phase:")
print(f"{'tool':<10} {'runs':>4} {'median s':>9} {'MiB/s':>7} " + " ".join(f"{p:>8}" for p in phases) + f" {'peak RSS MiB':>13}")
medians = {}
for tool, rs in runs.items():
    m = median([s for s, _ in rs])
    medians[tool] = m
    size = None
    split = {k: None for k in phases}
    rss = None
    if rs[0][1] is not None:
        size = rs[0][1]["bytes"]
        for k in split:
            split[k] = median([j["time"][k] for _, j in rs])
        rss = max(j["peak_rss_kib"] for _, j in rs) / 1024
    rate = size / m / 1048576 if size and m else None
    print(f"{tool:<10} {len(rs):>4} {fmt(m, 3):>9} {fmt(rate, 0):>7} " + " ".join(f"{fmt(split[p]):>8}" for p in phases)
          + f" {fmt(rss, 1):>13}")

print()
for tool in [t for t in runs if t.startswith("ours-")]:
    for peer in ("curl", "aria2c"):
        if peer in medians:
            print(f"{tool} / {peer}: {medians[tool] / medians[peer]:.2f}")
if "ours-8" in runs:
    rss = max(j["peak_rss_kib"] for _, j in runs["ours-8"]) / 1024
    c = medians["ours-8"] / medians["curl"] if "curl" in medians else None
    a = medians["ours-8"] / medians["aria2c"] if "aria2c" in medians else None
    print()
    print("targets for 8 segments:")
    print(f"  at most 1.0 x curl:   {fmt(c)}  {'met' if c is not None and c <= 1.0 else 'NOT met'}")
    print(f"  at most 0.5 x aria2c: {fmt(a)}  {'met' if a is not None and a <= 0.5 else 'NOT met'}")
    print(f"  peak RSS < 64 MiB:    {rss:.1f}  {'met' if rss < 64 else 'NOT met'}")
EOF
