#!/usr/bin/env bash
# Times downloads over a link with delay: nginx on 127.0.0.1 behind delay_relay.py, which holds every
# chunk DELAY ms each way (a round trip of twice that; this kernel has no netem). Size by size and in
# interleaved rounds: our download with each segment count, the same through every other driver
# given (a build of an earlier commit, to compare), and curl. Every timed run ends with the file on
# disk: ours flushes it and checks its SHA-256, curl is followed by `sync FILE`. Prints, per tool,
# the min, median and max of the seconds, and each median divided by curl's and by ours.
#
#   bench/run_latency_bench.sh [-n ROUNDS] [--sizes-kib "256 8192"] [--delay-ms 20]
#                              [--segments "1 8"] [--also LABEL=DRIVER]... [--no-build]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/bench_common.sh
. "$ROOT/bench/bench_common.sh"

ROUNDS=9
SIZES_KIB="256 8192"
DELAY_MS=20
SEGMENT_COUNTS="1 8"
ALSO=()
BUILD=1
usage() {
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}
while [ $# -gt 0 ]; do
  case "$1" in
    -n | --rounds) ROUNDS="$2"; shift 2 ;;
    --sizes-kib) SIZES_KIB="$2"; shift 2 ;;
    --delay-ms) DELAY_MS="$2"; shift 2 ;;
    --segments) SEGMENT_COUNTS="$2"; shift 2 ;;
    --also) ALSO+=("$2"); shift 2 ;;
    --no-build) BUILD=0; shift ;;
    -h | --help) usage 0 ;;
    *) echo "unknown option: $1" >&2; usage 2 ;;
  esac
done
whole "$ROUNDS" || { echo "rounds must be a whole number, at least 1" >&2; exit 2; }
whole "$DELAY_MS" || { echo "the delay must be a whole number of ms, at least 1" >&2; exit 2; }
for s in $SIZES_KIB; do whole "$s" || { echo "sizes must be whole numbers of KiB, at least 1" >&2; exit 2; }; done
for s in $SEGMENT_COUNTS; do whole "$s" || { echo "segment counts must be whole numbers, at least 1" >&2; exit 2; }; done
for a in "${ALSO[@]}"; do
  case "$a" in
    *=*) [ -x "${a#*=}" ] || { echo "--also $a: no program at ${a#*=}" >&2; exit 2; } ;;
    *) echo "--also wants LABEL=DRIVER" >&2; exit 2 ;;
  esac
done

need_tools curl sha256sum cmake ninja

start_work quilvo-latency
serve_nginx

# The relay reads nothing from its stdin but waits for it to close: a pipe nobody writes to.
mkfifo "$WORK/relay.in"
"$PYTHON" "$ROOT/bench/delay_relay.py" --to "${BASE#http://}" --delay-ms "$DELAY_MS" \
  <"$WORK/relay.in" >"$WORK/relay.out" 2>&1 &
RELAY_PID=$!
exec 3>"$WORK/relay.in"
LINK=""
for _ in $(seq 100); do
  LINK=$(sed -n 's/^PORT \([0-9]*\)$/http:\/\/127.0.0.1:\1/p' "$WORK/relay.out")
  [ -n "$LINK" ] && break
  kill -0 "$RELAY_PID" 2>/dev/null || break
  sleep 0.05
done
[ -n "$LINK" ] || { echo "the relay did not start:" >&2; cat "$WORK/relay.out" >&2; exit 1; }

echo "machine: $(nproc) CPUs, kernel $(uname -r); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "nginx $("$NGINX" -v 2>&1 | sed 's/.*\///') at $BASE, behind a relay holding each chunk $DELAY_MS ms each way" \
  "at $LINK; $(curl --version | head -n 1 | cut -d' ' -f1-2); rounds: $ROUNDS"

RESULTS="$WORK/results.tsv"  # size KiB, tool, seconds
: >"$RESULTS"
now() { echo "$EPOCHREALTIME"; }

timed_run() {
  local size="$1" label="$2" t0 t1 out
  shift 2
  t0=$(now)
  if ! out=$("$@" 2>&1); then
    echo "$label failed: $out" >&2
    exit 1
  fi
  t1=$(now)
  awk -v s="$size" -v l="$label" -v a="$t0" -v b="$t1" 'BEGIN { printf "%s\t%s\t%.4f\n", s, l, b - a }' >>"$RESULTS"
}

driver() {
  "$1" --url "$URL" --segments "$2" --connections "$2" --sha256 "$SHA" --dest-dir "$WORK/out"
}
peer_curl() {
  curl -s -f -o "$WORK/out/$NAME" "$URL" && sync "$WORK/out/$NAME" &&
    [ "$(stat -c %s "$WORK/out/$NAME")" = "$SIZE" ]
}

for SIZE_KIB in $SIZES_KIB; do
  SIZE=$((SIZE_KIB * 1024))
  NAME="file-$SIZE_KIB.bin"
  head -c "$SIZE" /dev/urandom >"$WORK/www/$NAME"
  SHA=$(sha256sum "$WORK/www/$NAME" | cut -d' ' -f1)
  URL="$LINK/$NAME"

  TOOLS=()
  for s in $SEGMENT_COUNTS; do
    TOOLS+=("ours-$s")
    for a in "${ALSO[@]}"; do TOOLS+=("${a%%=*}-$s"); done
  done
  TOOLS+=("curl")
  for round in $(seq "$ROUNDS"); do
    # Each round starts one tool further on, so no tool always runs right after the same other one.
    n=${#TOOLS[@]}
    for ((k = 0; k < n; k++)); do
      tool=${TOOLS[$(((k + round - 1) % n))]}
      rm -rf "$WORK/out" && mkdir -p "$WORK/out"
      sync  # untimed
      case "$tool" in
        curl) timed_run "$SIZE_KIB" curl peer_curl ;;
        ours-*) timed_run "$SIZE_KIB" "$tool" driver "$DRIVER" "${tool##*-}" ;;
        *)
          for a in "${ALSO[@]}"; do
            if [ "${a%%=*}" = "${tool%-*}" ]; then timed_run "$SIZE_KIB" "$tool" driver "${a#*=}" "${tool##*-}"; fi
          done
          ;;
      esac
    done
    echo "$SIZE_KIB KiB, round $round done" >&2
  done
  rm -f "$WORK/www/$NAME"
done

"$PYTHON" - "$RESULTS" <<'EOF'
import statistics, sys

runs = {}  # size KiB -> tool -> seconds
for line in open(sys.argv[1]):
    size, tool, seconds = line.rstrip("\n").split("\t")
    runs.setdefault(int(size), {}).setdefault(tool, []).append(float(seconds))
for size, tools in sorted(runs.items()):
    print()
    print(f"== {size} KiB, {max(len(v) for v in tools.values())} rounds: seconds min / median / max,"
          f" median over curl's and over ours with as many segments ==")
    med = {t: statistics.median(v) for t, v in tools.items()}
    for tool, v in tools.items():
        ours = "ours-" + tool.rsplit("-", 1)[1] if tool != "curl" else None
        vs_ours = f"{med[tool] / med[ours]:.2f}" if ours in med else "-"
        print(f"  {tool:<14} {min(v):.3f} / {med[tool]:.3f} / {max(v):.3f}   x curl {med[tool] / med['curl']:.2f}"
              f"   x ours {vs_ours}")
EOF
