#!/usr/bin/env bash
# Opening a 200,000-entry archive index (the launcher's file system: load the index, build the
# free lists) against "unzip -Z1" listing a zip of the same 200,000 names. Both are timed the
# same way in the same run, as whole processes, best of 7. Goal: ratio <= 0.5.
#   usage: bench/bench_index_open.sh [BUILD_DIR]   (a build with -DVIRELDA_BUILD_BENCH=ON)
set -euo pipefail
build=${1:-build-bench}
program="$build/bench/bench_index_open"
[ -x "$program" ] || { echo "no $program; build the target bench_index_open first" >&2; exit 2; }
command -v unzip >/dev/null || { echo "unzip is missing (scripts/setup.sh installs it)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$program" make "$work"
/usr/bin/python3 - "$work" <<'PY'
import sys, zipfile
work = sys.argv[1]
with zipfile.ZipFile(work + '/names.zip', 'w', zipfile.ZIP_STORED) as z:
    for name in open(work + '/names.txt').read().split('\n'):
        if name:
            z.writestr(name, b'0123456789abcdef')
PY

best() {  # best wall time of 7 runs of the command, in seconds
  /usr/bin/python3 - "$@" <<'PY'
import subprocess, sys, time
best = 1e9
for _ in range(7):
    start = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
    best = min(best, time.perf_counter() - start)
print('%.4f' % best)
PY
}
unzip -Z1 "$work/names.zip" | wc -l | sed 's/^/zip entries: /'
ours=$(best "$program" open "$work")
theirs=$(best unzip -Z1 "$work/names.zip")
"$program" time "$work"
echo "open archive index (200000 entries): ${ours} s"
echo "unzip -Z1 (200000 names):            ${theirs} s"
/usr/bin/python3 -c "print('ratio open/unzip: %.2f (goal <= 0.5)' % ($ours / $theirs))"
/usr/bin/python3 -c "print('RESULT index_open_vs_unzip %.2f le 0.5 open of a 200,000-entry index / unzip -Z1, time' % ($ours / $theirs))"
