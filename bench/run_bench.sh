#!/usr/bin/env bash
# Serves files of random bytes from nginx on 127.0.0.1 and times, size by size and in interleaved
# rounds, our download (1, 4, 8 and 16 segments) against curl and aria2c, and many downloads at once
# in one engine against one download of the same bytes. Every timed run ends with the file on disk:
# ours flushes it and checks its SHA-256 itself, each peer is followed by `sync FILE`. For each run it
# also records the bytes the disk holding the downloads wrote and read (/proc/diskstats, taken after
# a sync before the run and again right after it) and the free memory before it. Prints, per tool,
# the min, median and max of each figure, our time divided by each peer's, and the targets.
#
#   bench/run_bench.sh [-n ROUNDS] [--sizes-mib "1024 4096"] [--segments "1 4 8 16"]
#                      [--many COUNTxMIB | --many none] [--no-build]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/bench_common.sh
. "$ROOT/bench/bench_common.sh"

ROUNDS=7
SIZES_MIB="1024 4096"
SEGMENT_COUNTS="1 4 8 16"
MANY="32x32"
BUILD=1
usage() {
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}
while [ $# -gt 0 ]; do
  case "$1" in
    -n | --rounds) ROUNDS="$2"; shift 2 ;;
    --sizes-mib | --size-mib) SIZES_MIB="$2"; shift 2 ;;
    --segments) SEGMENT_COUNTS="$2"; shift 2 ;;
    --many) MANY="$2"; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    -h | --help) usage 0 ;;
    *) echo "unknown option: $1" >&2; usage 2 ;;
  esac
done
whole "$ROUNDS" || { echo "rounds must be a whole number, at least 1" >&2; exit 2; }
for s in $SIZES_MIB; do whole "$s" || { echo "sizes must be whole numbers of MiB, at least 1" >&2; exit 2; }; done
for s in $SEGMENT_COUNTS; do whole "$s" || { echo "segment counts must be whole numbers, at least 1" >&2; exit 2; }; done
MANY_COUNT=0
MANY_MIB=0
if [ "$MANY" != none ]; then
  MANY_COUNT=${MANY%%x*}
  MANY_MIB=${MANY#*x}
  if ! whole "$MANY_COUNT" || ! whole "$MANY_MIB" || [ "$MANY_COUNT" -lt 2 ]; then
    echo "--many wants COUNTxMIB with COUNT at least 2 (e.g. 32x32), or none" >&2
    exit 2
  fi
  # Many at once runs in the rounds of the size it adds up to, beside the one download it is held against.
  case " $SIZES_MIB " in
    *" $((MANY_COUNT * MANY_MIB)) "*) ;;
    *)
      echo "many at once ($MANY) left out: its $((MANY_COUNT * MANY_MIB)) MiB is not among the sizes" >&2
      MANY=none MANY_COUNT=0 MANY_MIB=0
      ;;
  esac
fi

need_tools curl aria2c sha256sum cmake ninja

start_work quilvo-bench
NAME=file.bin

# The block device whose counters tell what the downloads wrote: the one holding the output folder.
# A file system without one (tmpfs, btrfs subvolumes, overlays) leaves the figure out.
read -r DEV_MAJOR DEV_MINOR < <(stat -c '%Hd %Ld' "$WORK/out")
DEV_NAME=$(awk -v M="$DEV_MAJOR" -v m="$DEV_MINOR" '$1 == M && $2 == m {print $3}' /proc/diskstats)
[ -n "$DEV_NAME" ] || echo "no /proc/diskstats line for device $DEV_MAJOR:$DEV_MINOR: bytes written left out" >&2
# Bytes the device has read and written since it started, as "READ WRITTEN" (empty without a device).
disk_bytes_so_far() {
  [ -n "$DEV_NAME" ] || { echo ""; return; }
  awk -v M="$DEV_MAJOR" -v m="$DEV_MINOR" '$1 == M && $2 == m {printf "%.0f %.0f\n", $6 * 512, $10 * 512}' /proc/diskstats
}
# MemFree, MemAvailable and Dirty, in KiB.
memory_now() { awk '/^MemFree:/ {f = $2} /^MemAvailable:/ {a = $2} /^Dirty:/ {d = $2} END {print f, a, d}' /proc/meminfo; }

serve_nginx

echo "machine: $(nproc) CPUs, $(free -h | awk '/^Mem:/ {print $2}') memory, kernel $(uname -r)"
df -h "$WORK" | tail -n 1 | awk '{print "disk:", $1, $2, "size,", $4, "free, mounted on", $6}'
echo "device counted: ${DEV_NAME:-none} ($DEV_MAJOR:$DEV_MINOR); writeback: dirty_background_ratio" \
  "$(cat /proc/sys/vm/dirty_background_ratio), dirty_ratio $(cat /proc/sys/vm/dirty_ratio)," \
  "dirty_expire_centisecs $(cat /proc/sys/vm/dirty_expire_centisecs)"
echo "served by nginx $("$NGINX" -v 2>&1 | sed 's/.*\///') at $BASE; $(curl --version | head -n 1 | cut -d' ' -f1-2);" \
  "$(aria2c --version | head -n 1)"
echo "rounds: $ROUNDS; sizes (MiB): $SIZES_MIB; many at once: $MANY; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

RESULTS="$WORK/results.tsv"  # size MiB, tool, seconds, bytes written, read, free, available, dirty (KiB), load, JSON
: >"$RESULTS"

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

check_size() {
  local got
  got=$(stat -c %s "$1" 2>/dev/null || echo 0)
  [ "$got" = "$SIZE" ] || { echo "$2 left $got bytes, expected $SIZE" >&2; exit 1; }
}

# Runs one tool, timed, between two readings of the disk's counters; appends its line of results.
timed_run() {
  local label="$1" json="" t0 t1 d0 d1 mem load written="" read=""
  shift
  mem=$(memory_now)
  load=$(cut -d' ' -f1 /proc/loadavg)
  d0=$(disk_bytes_so_far)
  t0=$(now)
  if ! json=$("$@"); then
    echo "$label failed: $json" >&2
    exit 1
  fi
  t1=$(now)
  d1=$(disk_bytes_so_far)
  if [ -n "$d0" ]; then
    read=$((${d1% *} - ${d0% *}))
    written=$((${d1#* } - ${d0#* }))
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$SIZE_MIB" "$label" "$(elapsed "$t0" "$t1")" "$written" "$read" \
    "$(echo "$mem" | tr ' ' '\t')" "$load" "$json" >>"$RESULTS"
}

ours() {
  "$DRIVER" --url "$URL" --segments "$1" --connections "$1" --sha256 "$SHA" --dest-dir "$WORK/out"
}
# Many downloads in one engine, each with the engine's own default of segments and connections.
ours_many() {
  "$DRIVER" --url "$BASE/many-{i}.bin" --count "$MANY_COUNT" --sha256 "$MANY_SHA" --dest-dir "$WORK/out"
}
peer_curl() {
  curl -s -f -o "$WORK/out/$NAME" "$URL" && sync "$WORK/out/$NAME" && check_size "$WORK/out/$NAME" curl
}
peer_aria2c() {
  aria2c -q -x8 -s8 --allow-overwrite=true --file-allocation=none -d "$WORK/out" -o "$NAME" "$URL" &&
    sync "$WORK/out/$NAME" && check_size "$WORK/out/$NAME" aria2c
}

for SIZE_MIB in $SIZES_MIB; do
  SIZE=$((SIZE_MIB * 1048576))
  SOURCE="$WORK/www/file-$SIZE_MIB.bin"
  URL="$BASE/file-$SIZE_MIB.bin"
  echo "writing $SIZE_MIB MiB of random bytes" >&2
  head -c "$SIZE" /dev/urandom >"$SOURCE"
  SHA=$(sha256sum "$SOURCE" | cut -d' ' -f1)
  echo "file: $SIZE bytes, sha256 $SHA"

  TOOLS=()
  for s in $SEGMENT_COUNTS; do TOOLS+=("ours-$s"); done
  TOOLS+=("curl" "aria2c")
  if [ "$MANY_COUNT" -gt 0 ] && [ $((MANY_COUNT * MANY_MIB)) = "$SIZE_MIB" ]; then
    head -c $((MANY_MIB * 1048576)) /dev/urandom >"$WORK/www/many.bin"
    MANY_SHA=$(sha256sum "$WORK/www/many.bin" | cut -d' ' -f1)
    for ((i = 0; i < MANY_COUNT; i++)); do ln -f "$WORK/www/many.bin" "$WORK/www/many-$i.bin"; done
    TOOLS+=("many-$MANY")
  fi

  for round in $(seq "$ROUNDS"); do
    # Each round starts one tool further on, so no tool always runs right after the same other one.
    n=${#TOOLS[@]}
    for ((k = 0; k < n; k++)); do
      tool=${TOOLS[$(((k + round - 1) % n))]}
      rm -rf "$WORK/out" && mkdir -p "$WORK/out"
      sync  # untimed: whatever the previous run left behind is settled before the next one starts
      case "$tool" in
        ours-*) timed_run "$tool" ours "${tool#ours-}" ;;
        many-*) timed_run "$tool" ours_many ;;
        curl) timed_run curl peer_curl ;;
        aria2c) timed_run aria2c peer_aria2c ;;
      esac
      rm -rf "$WORK/out"  # the disk has room for one run's output, not for a round's
      echo "$SIZE_MIB MiB, round $round: $(tail -n 1 "$RESULTS" | cut -f2,3 | tr '\t' ' ') s," \
        "$(tail -n 1 "$RESULTS" | cut -f4 | awk '{ if ($1 == "") print "-"; else printf "%.2f GiB", $1 / 1073741824 }') written" >&2
    done
  done
  rm -f "$WORK/www/"*.bin
  mkdir -p "$WORK/out"
done
rm -rf "$WORK/out"

"$PYTHON" - "$RESULTS" "$MANY" <<'EOF'
import json, statistics, sys

GiB = 1073741824
blocks = {}  # size MiB -> tool -> list of runs
for line in open(sys.argv[1]):
    size, tool, seconds, written, read, free, avail, dirty, load, payload = line.rstrip("\n").split("\t", 9)
    blocks.setdefault(int(size), {}).setdefault(tool, []).append({
        "seconds": float(seconds),
        "written": int(written) if written else None,
        "read": int(read) if read else None,
        "free": int(free) * 1024, "avail": int(avail) * 1024, "dirty": int(dirty) * 1024,
        "load": float(load),
        "json": json.loads(payload) if payload else None,
    })
many = sys.argv[2]

def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None

def fmt(v, digits=2):
    return "-" if v is None else f"{v:.{digits}f}"

def spread(values, scale=1.0, digits=2):
    values = [v / scale for v in values if v is not None]
    if not values:
        return "-"
    return f"{min(values):.{digits}f} {statistics.median(values):.{digits}f} {max(values):.{digits}f}"

medians = {}
for size in sorted(blocks):
    tools = blocks[size]
    nbytes = size * 1048576
    print()
    print(f"== {size} MiB ({nbytes} bytes), {max(len(r) for r in tools.values())} rounds ==")
    print("min median max over the rounds of: the whole command's seconds, the GiB the disk wrote during it,"
          " the free and available memory before it; medians of: written over the file's size, MiB the disk read,"
          " load average before it; highest peak RSS")
    print(f"{'tool':<12} {'seconds':>20} {'written GiB':>18} {'x size':>6} {'read':>5} {'free GiB':>17}"
          f" {'available GiB':>17} {'load':>5} {'peak RSS MiB':>12}")
    for tool, rs in tools.items():
        m = med([r["seconds"] for r in rs])
        medians[(size, tool)] = m
        w = med([r["written"] for r in rs])
        rss = max(r["json"]["peak_rss_kib"] for r in rs) / 1024 if rs[0]["json"] else None
        print(f"{tool:<12} {spread([r['seconds'] for r in rs], digits=3):>20} "
              f"{spread([r['written'] for r in rs], GiB):>18} {fmt(w / nbytes if w is not None else None):>6} "
              f"{fmt(med([r['read'] for r in rs]) / 1048576 if rs[0]['read'] is not None else None, 0):>5} "
              f"{spread([r['free'] for r in rs], GiB, 1):>17} {spread([r['avail'] for r in rs], GiB, 1):>17} "
              f"{fmt(med([r['load'] for r in rs]), 1):>5} {fmt(rss, 1):>12}")
    phases = ("download", "copy", "flush", "cleanup", "digest")
    ours = [t for t in tools if t.startswith("ours-")]
    if ours:
        print("our phases, median seconds (join = copy + flush + cleanup):")
        print(f"{'tool':<12} " + " ".join(f"{p:>8}" for p in phases))
        for tool in ours:
            split = {p: med([r["json"]["time"][p] for r in tools[tool]]) for p in phases}
            print(f"{tool:<12} " + " ".join(f"{fmt(split[p]):>8}" for p in phases))
    for tool in [t for t in tools if t.startswith("many-")]:
        each = [r["json"]["each_seconds"] for r in tools[tool] if r["json"].get("each_seconds")]
        if each:
            print(f"{tool}: each download's own time, median over rounds of min/median/max: "
                  f"{fmt(med([e['min'] for e in each]), 3)} {fmt(med([e['median'] for e in each]), 3)} "
                  f"{fmt(med([e['max'] for e in each]), 3)} s")
    print("ours / peer (medians):")
    for tool in ours + [t for t in tools if t.startswith("many-")]:
        parts = []
        for peer in ("curl", "aria2c"):
            if peer in tools:
                parts.append(f"{peer} {medians[(size, tool)] / medians[(size, peer)]:.2f}")
        if tool.startswith("many-") and "ours-8" in tools:
            parts.append(f"ours-8 {medians[(size, tool)] / medians[(size, 'ours-8')]:.2f}")
        print(f"  {tool:<12} " + "  ".join(parts))

def verdict(value, limit):
    return "-" if value is None else ("met" if value <= limit else "NOT met")

print()
print("targets (medians):")
for size in sorted(blocks):
    tools = blocks[size]
    if "ours-8" not in tools:
        continue
    o = medians[(size, "ours-8")]
    c = o / medians[(size, "curl")] if "curl" in tools else None
    a = o / medians[(size, "aria2c")] if "aria2c" in tools else None
    if size >= 4096:
        print(f"  {size} MiB, 8 segments, at most 1.0 x curl:   {fmt(c)}  {verdict(c, 1.0)}")
    else:
        print(f"  {size} MiB, 8 segments, at most 0.6 x curl:   {fmt(c)}  {verdict(c, 0.6)}")
        print(f"  {size} MiB, 8 segments, at most 0.5 x aria2c: {fmt(a)}  {verdict(a, 0.5)}")
    w = med([r["written"] for r in tools["ours-8"]])
    x = w / (size * 1048576) if w is not None else None
    print(f"  {size} MiB, 8 segments, written at most 1.6 x size: {fmt(x)}  {verdict(x, 1.6)}")
    rss = max(r["json"]["peak_rss_kib"] for r in tools["ours-8"]) / 1024
    print(f"  {size} MiB, 8 segments, peak RSS under 64 MiB: {rss:.1f}  {verdict(rss, 64 - 1e-9)}")
    key = f"many-{many}"
    if key in tools:
        r = medians[(size, key)] / o
        rss = max(x["json"]["peak_rss_kib"] for x in tools[key]) / 1024
        print(f"  {key} at most 1.0 x ours-8 at {size} MiB: {r:.2f}  {verdict(r, 1.0)}")
        print(f"  {key} peak RSS under 128 MiB: {rss:.1f}  {verdict(rss, 128 - 1e-9)}")
EOF
