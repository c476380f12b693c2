#!/usr/bin/env bash
# The window measured: start-up to the page's first rendered state, what the window shows meanwhile
# (read back from the X server from outside, frame after frame), memory of all the program's processes
# at rest, and the web process's CPU while 20 downloads report progress every 300 ms. Each round is a
# fresh process on a fresh display (tests/shell/with_display.sh: Xvfb, openbox, a session bus, a
# temporary HOME). Prints every round's JSON line and the medians.
#
#   bench/run_window_bench.sh [-n ROUNDS] [--downloads N] [--no-build] [--no-frames]
#                             [--bin PATH] [--out FILE] [--pictures DIR]
#   bench/run_window_bench.sh --summarise FILE...
#
# --bin runs another build of quilvo_window_bench (an older commit's, to compare); --out appends each
# round's line to FILE as well; --summarise prints the medians of lines saved that way; --pictures
# keeps, per round, the first frame shown, the first frame of the page and the last one (PNG).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
downloads=20
build=1
frames=1
bin=build-bench/bench/quilvo_window_bench
sampler=build-bench/bench/quilvo_frame_sampler
out=""
pictures=""
summarise=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) rounds=$2; shift 2 ;;
    --downloads) downloads=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --no-frames) frames=0; shift ;;
    --bin) bin=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --pictures) pictures=$2; shift 2 ;;
    --summarise) shift; summarise=("$@"); break ;;
    *) echo "usage: $0 [-n ROUNDS] [--downloads N] [--no-build] [--no-frames] [--bin PATH] [--out FILE] [--pictures DIR] | --summarise FILE..." >&2
       exit 2 ;;
  esac
done

summary() {
  python3 - "$@" <<'PY'
import json, statistics, sys
runs = [json.loads(l) for f in sys.argv[1:] for l in open(f) if l.startswith("{")]
shipped = [r for r in runs if not r["still"]]
def spread(values):
    values = sorted(values)
    return "%6.0f  (%.0f to %.0f)" % (statistics.median(values), values[0], values[-1])
print()
print("%d rounds (%d downloads); load average (1 min) %.1f to %.1f" % (
    len(shipped), runs[0]["downloads"], min(r["load_before"] for r in runs), max(r["load_before"] for r in runs)))
print("start-up, ms from process start: median (min to max), as shipped")
for key in ("main_ms", "display_ms", "window_ms", "navigation_ms", "page_served_ms", "first_paint_ms", "dom_ready_ms",
            "get_state_ms", "page_ready_ms", "first_shown_ms", "first_page_ms", "settled_ms"):
    values = [r[key] for r in shipped if r.get(key) is not None]
    if values:
        print("  %-16s %s" % (key, spread(values)))
cpu = [r["startup_cpu_ms"] for r in shipped if "startup_cpu_ms" in r]
if cpu:
    print("CPU used by the page ready, ms: " + ", ".join(
        "%s %.0f" % (name, statistics.median(c.get(name, 0) for c in cpu)) for name in cpu[0]))
framed = [r for r in runs if "foreign" in r]
if framed:
    foreign = [f for r in framed for f in r["foreign"]]
    print("frames read back: %d in %d rounds; frames of another colour than the page's background, before or after the page: %d%s" % (
        sum(r["frames_read"] for r in framed), len(framed), len(foreign),
        "" if not foreign else " (" + ", ".join(sorted({f["colour"] for f in foreign})) + ")"))
print("  %-22s %8.1f MiB" % ("idle RSS, all", statistics.median(r["idle_rss_kib"] for r in shipped) / 1024))
print("  %-22s %8.1f MiB" % ("idle PSS, all", statistics.median(r["idle_pss_kib"] for r in shipped) / 1024))
for name in shipped[0]["rss_pss_kib"]:
    rss = statistics.median(r["rss_pss_kib"][name][0] for r in shipped if name in r["rss_pss_kib"])
    pss = statistics.median(r["rss_pss_kib"][name][1] for r in shipped if name in r["rss_pss_kib"])
    print("    %-20s RSS %6.1f MiB  PSS %6.1f MiB" % (name, rss / 1024, pss / 1024))
for still in (False, True):
    some = [r for r in runs if r["still"] == still]
    if not some:
        continue
    med = lambda key: statistics.median(r[key] for r in some)
    tag = "animations off" if still else "as shipped"
    print("  web process CPU, %-15s idle %5.1f %%  running %5.1f %%  (UI process running %4.1f %%)" % (
        tag, med("idle_web_cpu_pct"), med("running_web_cpu_pct"), med("running_ui_cpu_pct")))
PY
}

if [ "${#summarise[@]}" -gt 0 ]; then
  summary "${summarise[@]}"
  exit 0
fi

if [ "$build" = 1 ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILVO_TESTS=OFF >/dev/null
  cmake --build build-bench --target quilvo_window_bench quilvo_frame_sampler >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One round on one display: the sampler first, watching for the window, then the program.
cat >"$work/round.sh" <<'SH'
#!/bin/sh
sampler_pid=""
if [ "$FRAMES" = 1 ]; then
  if [ -n "$PICTURES" ]; then
    "$SAMPLER" --title "Quilvo Download Manager" --background 0a0a0a --save "$WORK/frame" >"$WORK/frames" &
  else
    "$SAMPLER" --title "Quilvo Download Manager" --background 0a0a0a >"$WORK/frames" &
  fi
  sampler_pid=$!
fi
"$BENCH" --downloads "$DOWNLOADS" --still "$STILL" >"$WORK/bench" 2>/dev/null || true
[ -z "$sampler_pid" ] || wait "$sampler_pid"
SH
chmod +x "$work/round.sh"

results="$work/results"
for round in $(seq 1 "$rounds"); do
  for still in 0 1; do
    load=$(cut -d' ' -f1 /proc/loadavg)
    rm -f "$work/frames" "$work/bench"
    WORK="$work" FRAMES="$frames" PICTURES="$pictures" SAMPLER="$sampler" BENCH="$bin" DOWNLOADS="$downloads" STILL="$still" \
      tests/shell/with_display.sh "$work/round.sh" >/dev/null 2>&1 || true
    grep -q '^{"still"' "$work/bench" 2>/dev/null || { echo "round $round: no result" >&2; exit 1; }
    # The frames' times on the program's clock: ms since its process started.
    line=$(python3 - "$work/bench" "$work/frames" "$load" <<'PY'
import json, os, sys
bench = json.loads(open(sys.argv[1]).readline())
bench["load_before"] = float(sys.argv[3])
if os.path.exists(sys.argv[2]) and os.path.getsize(sys.argv[2]):
    seen = json.loads(open(sys.argv[2]).readline())
    t0 = bench["process_start_wall_ms"]
    changes = [dict(c, at_ms=round(c["at"] - t0)) for c in seen["changes"]]
    shown = [c for c in changes if c["kind"] != "unmapped"]
    page = [c for c in changes if c["kind"] == "page"]
    bench["frames_read"] = seen["frames"]
    bench["first_shown_ms"] = shown[0]["at_ms"] if shown else None
    bench["first_page_ms"] = page[0]["at_ms"] if page else None
    # The last change of the picture before it stood still: the cards drawn, as seen on screen.
    bench["settled_ms"] = changes[-1]["at_ms"] if page else None
    bench["shown"] = [[c["at_ms"], c["kind"], c["colour"]] for c in shown]
    bench["foreign"] = [{"at_ms": c["at_ms"], "colour": c["colour"], "light_share": c["light_share"]}
                        for c in changes if c["kind"] == "foreign"]
print(json.dumps(bench, separators=(",", ":")))
PY
)
    echo "$line" | tee -a "$results"
    [ -z "$out" ] || echo "$line" >>"$out"
    if [ -n "$pictures" ]; then
      mkdir -p "$pictures"
      for kind in first page last; do
        [ ! -f "$work/frame-$kind.ppm" ] || convert "$work/frame-$kind.ppm" "$pictures/round$round-still$still-$kind.png"
      done
    fi
    rm -f "$work"/frame-*.ppm
  done
done

summary "$results"
