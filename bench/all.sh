#!/usr/bin/env bash
# Builds the benchmarks (release preset, build/release) and runs every one of them, then prints
# one table: each figure, its goal, and whether it is met. Each benchmark measures its reference
# tool in the same run and ends with "RESULT <name> <value> <le|ge|info> <goal> <what>" lines;
# a benchmark that fails or prints none shows as "failed" with the tail of its output kept.
#
#   bash bench/all.sh [--quick]
# --quick: the whole update and its check on 200 files / 64 MiB, the install over a 50 ms round
# trip on 200 files, the patch server on 2,000
# sessions; the other benchmarks keep their sizes. The outputs stay in build/release/bench-results/ (latest
# run). The machine is shared: treat the figures as indicative and rerun a surprising one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
quick=""
for a in "$@"; do
  case "$a" in
    --quick) quick=1 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "unknown option $a" >&2; exit 64 ;;
  esac
done
cd "$root"
build="$root/build/release"
cmake --preset release >/dev/null
targets=(virelda-launcher virelda-mkrelease virelda-patchd bench_index_open bench_repack bench_checksum
         bench_download bench_inflate bench_patchd bench_apply_memory)
window=""
if grep -q "bench_window_start" "$build/build.ninja"; then
  window=1
  targets+=(bench_window_start)
fi
cmake --build --preset release --target "${targets[@]}" >/dev/null

out="$build/bench-results"
rm -rf "$out"
mkdir -p "$out"
failed=()
# run NAME COMMAND...: the benchmark's output into $out/NAME.txt and the terminal.
run() {
  local name=$1 rc=0; shift
  echo "== $name: $*" >&2
  "$@" > "$out/$name.txt" 2>&1 || rc=$?
  tail -n 3 "$out/$name.txt" | sed 's/^/   /' >&2
  if [ "$rc" -ne 0 ] || ! grep -q '^RESULT ' "$out/$name.txt"; then failed+=("$name (status $rc)"); fi
}

run index_open bash bench/bench_index_open.sh "$build"
run repack bash bench/bench_repack.sh "$build"
run checksum bash bench/bench_checksum.sh "$build"
run download bash bench/bench_download.sh "$build"
if [ -n "$quick" ]; then
  run apply_memory bash bench/bench_apply_memory.sh "$build" 256
else
  run apply_memory bash bench/bench_apply_memory.sh "$build" 1024
fi
run idle_wait bash bench/bench_idle_wait.sh "$build" 10
if [ -n "$quick" ]; then
  run update bash bench/bench_update.sh --quick "$build"
  run latency bash bench/bench_update.sh --files 200 --mib 4 --rounds 1 --rtt 50 "$build"
  run patchd env SESSIONS=2000 bash bench/bench_patchd.sh "$build"
else
  run update bash bench/bench_update.sh "$build"
  # 2,000 small files (16 KiB on average) over a 50 ms round trip.
  run latency bash bench/bench_update.sh --files 2000 --mib 32 --rtt 50 "$build"
  run patchd bash bench/bench_patchd.sh "$build"
fi
if [ -n "$window" ]; then
  run window bash bench/bench_window_start.sh "$build"
fi

# The table, in a fixed order; figures a benchmark did not deliver show as "failed".
/usr/bin/python3 - "$out" "$window" <<'PY'
import glob, os, sys
out, window = sys.argv[1], sys.argv[2]
results = {}
for path in sorted(glob.glob(os.path.join(out, "*.txt"))):
    for line in open(path, errors="replace"):
        parts = line.split(None, 5)
        if len(parts) >= 5 and parts[0] == "RESULT":
            results[parts[1]] = (parts[2], parts[3], parts[4], parts[5].strip() if len(parts) > 5 else "")
rows = [
    ("index open / unzip", "index_open_vs_unzip"),
    ("repack / (cp + sync)", "repack_vs_cp_sync"),
    ("checksum / cat", "checksum_vs_cat"),
    ("download layer / curl", "download_vs_curl"),
    ("whole update / floor", "update_vs_floor"),
    ("install at 50 ms rtt / curl -Z 8", "latency_install_vs_curl_parallel"),
    ("  the same, cpu time", "update_vs_floor_cpu"),
    ("recovery check / cat", "check_vs_cat"),
    ("  the same, cpu time", "check_vs_cat_cpu"),
    ("patch server / nginx", "patchd_vs_nginx"),
    ("window start / bare view", "window_vs_bare"),
    ("peak memory of the update, MiB", "update_peak_mib"),
    ("apply of one file, peak - idle, MiB", "apply_peak_over_idle_mib"),
    ("peak memory of the window tree, MiB", "window_tree_peak_mib"),
]
print("%-36s %9s  %-10s %s" % ("figure", "value", "goal", "met"))
print("-" * 62)
for label, key in rows:
    if key.startswith("window") and not window:
        print("%-36s %9s  %-10s %s" % (label, "-", "", "no window face in this build"))
        continue
    if key not in results:
        print("%-36s %9s  %-10s %s" % (label, "failed", "", "see build/release/bench-results/"))
        continue
    value, op, goal, what = results[key]
    v = float(value)
    if op == "info":
        goal_text, met = "-", "(no goal)"
    else:
        g = float(goal)
        goal_text = ("<= " if op == "le" else ">= ") + goal
        met = "met" if (v <= g if op == "le" else v >= g) else "NOT met"
    print("%-36s %9s  %-10s %s" % (label, value, goal_text, met))
print()
print("Goals for checksum / cat (<= 1.2) and download layer / curl (<= 1.3) are set by these")
print("benchmarks; the others come with their task. Ratios are of times unless said otherwise.")
print("load average at the end: %s (shared machine: indicative figures)" % " ".join(open("/proc/loadavg").read().split()[:3]))
PY
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]} (outputs in $out)" >&2
  exit 1
fi
