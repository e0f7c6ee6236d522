#!/usr/bin/env bash
# Repacking a 1 GiB archive with 30 % holes against "cp" of its live bytes (0.7 GiB), timed the
# same way in the same run, as whole processes. Repacking syncs its new files before the swap,
# so the reference is timed both as "cp" alone and as "cp" followed by "sync" of the copy.
# Two rounds; the best of each is kept. Goal: ratio <= 1.3.
#   usage: bench/bench_repack.sh [BUILD_DIR]   (a build with -DVIRELDA_BUILD_BENCH=ON)
set -euo pipefail
build=${1:-build-bench}
program="$build/bench/bench_repack"
[ -x "$program" ] || { echo "no $program; build the target bench_repack first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
best_repack=1e9; best_cp=1e9; best_cp_sync=1e9
for round in 1 2; do
  rm -rf "$work"/*
  "$program" make "$work"
  sync
  t0=$(now); "$program" repack "$work"; t1=$(now)
  [ -f "$work/archive/data.000" ] || { echo "repacking left no archive" >&2; exit 1; }
  t2=$(now); cp "$work/live.bin" "$work/copy.bin"; t3=$(now)
  rm -f "$work/copy.bin"; sync
  t4=$(now); cp "$work/live.bin" "$work/copy.bin"; sync "$work/copy.bin"; t5=$(now)
  read -r best_repack best_cp best_cp_sync < <(/usr/bin/python3 -c "
print(min($best_repack, $t1 - $t0), min($best_cp, $t3 - $t2), min($best_cp_sync, $t5 - $t4))")
done
du -sh "$work/archive" | sed 's/^/repacked archive: /'
printf 'repack (1 GiB, 30%% holes): %.3f s\n' "$best_repack"
printf 'cp of the live bytes:      %.3f s\n' "$best_cp"
printf 'cp + sync of the copy:     %.3f s\n' "$best_cp_sync"
/usr/bin/python3 -c "
print('ratio repack/cp:        %.2f (goal <= 1.3)' % ($best_repack / $best_cp))
print('ratio repack/(cp+sync): %.2f' % ($best_repack / $best_cp_sync))"
