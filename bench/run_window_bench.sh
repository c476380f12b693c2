#!/usr/bin/env bash
# The window measured: start-up to the page's first rendered state, memory of all the program's
# processes at rest, and the web process's CPU while 20 downloads report progress every 300 ms.
# Each round is a fresh process on a fresh display (tests/shell/with_display.sh: Xvfb, openbox, a
# session bus, a temporary HOME). Prints every round's JSON line and the medians.
#
#   bench/run_window_bench.sh [-n ROUNDS] [--downloads N] [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
downloads=20
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    -n) rounds=$2; shift 2 ;;
    --downloads) downloads=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    *) echo "usage: $0 [-n ROUNDS] [--downloads N] [--no-build]" >&2; exit 2 ;;
  esac
done

if [ "$build" = 1 ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILVO_TESTS=OFF >/dev/null
  cmake --build build-bench --target quilvo_window_bench >/dev/null
fi

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for round in $(seq 1 "$rounds"); do
  for still in 0 1; do
    line=$(tests/shell/with_display.sh build-bench/bench/quilvo_window_bench --downloads "$downloads" --still "$still" \
             2>/dev/null | grep '^{' || true)
    [ -n "$line" ] || { echo "round $round: no result" >&2; exit 1; }
    echo "$line" | tee -a "$results"
  done
done

python3 - "$results" <<'PY'
import json, statistics, sys
runs = [json.loads(l) for l in open(sys.argv[1])]
def med(key, still):
    return statistics.median(r[key] for r in runs if r["still"] == still)
print()
print("medians over %d rounds (%d downloads)" % (len([r for r in runs if not r["still"]]), runs[0]["downloads"]))
for key in ("main_ms", "display_ms", "window_ms", "navigation_ms", "page_served_ms", "dom_ready_ms", "get_state_ms", "page_ready_ms"):
    print("  %-22s %8.0f" % (key, med(key, False)))
print("  %-22s %8.1f MiB" % ("idle RSS, all", med("idle_rss_kib", False) / 1024))
print("  %-22s %8.1f MiB" % ("idle PSS, all", med("idle_pss_kib", False) / 1024))
for name in runs[0]["rss_pss_kib"]:
    rss = statistics.median(r["rss_pss_kib"][name][0] for r in runs if not r["still"] and name in r["rss_pss_kib"])
    pss = statistics.median(r["rss_pss_kib"][name][1] for r in runs if not r["still"] and name in r["rss_pss_kib"])
    print("    %-20s RSS %6.1f MiB  PSS %6.1f MiB" % (name, rss / 1024, pss / 1024))
for still in (False, True):
    tag = "animations off" if still else "as shipped"
    print("  web process CPU, %-15s idle %5.1f %%  running %5.1f %%  (UI process running %4.1f %%)" % (
        tag, med("idle_web_cpu_pct", still), med("running_web_cpu_pct", still), med("running_ui_cpu_pct", still)))
PY
