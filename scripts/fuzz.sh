#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan + UBSan) and runs every harness of fuzz/ for the
# given number of seconds each (default 60; as many at once as there are cores), seeded with
# fuzz/corpus/<name>/. New inputs go to a scratch corpus outside the repository, which is removed
# at the end; an input that breaks a harness is kept in the scratch artifacts folder and named in
# the output (the folder is then kept). Reproducers of known findings (fuzz/corpus/<name>/crash-*)
# are not used as seeds.
#
# Prints one line per harness:
#   fuzz <name>: <executions> executions, coverage <edges> (<features> features), findings <n>
# and exits non-zero when any harness found something (or the build failed).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
jobs=$(nproc)
build=build/fuzz

cmake --preset fuzz >/dev/null
if ! cmake --build --preset fuzz -j"$jobs" >"${TMPDIR:-/tmp}/virelda-fuzz-build.log" 2>&1; then
  tail -n 40 "${TMPDIR:-/tmp}/virelda-fuzz-build.log"
  echo "fuzz: build failed"
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/virelda-fuzz-run.XXXXXX")
keep=0
cleanup() { [ "$keep" -eq 1 ] || rm -rf "$scratch"; }
trap cleanup EXIT

# One harness: its line (and, when it found something, what and where) into $scratch/<name>.report.
fuzz_one() {
  local name=$1
  local corpus="$scratch/corpus/$name" artifacts="$scratch/findings/$name"
  local log="$scratch/$name.log" report="$scratch/$name.report"
  mkdir -p "$corpus" "$artifacts"
  # Seeds are copied so that the run never writes into the repository.
  find "fuzz/corpus/$name" -maxdepth 1 -type f ! -name 'crash-*' -exec cp {} "$corpus/" \; 2>/dev/null || true
  local rc=0
  "$build/fuzz/${name}_fuzzer" "$corpus" \
    -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1 || rc=$?
  local execs cov edges features found
  execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 || true)
  edges=$(awk '{print $2}' <<<"$cov")
  features=$(awk '{print $4}' <<<"$cov")
  found=$(find "$artifacts" -type f | wc -l)
  if [ "$rc" -ne 0 ] && [ "$found" -eq 0 ]; then found=1; fi
  {
    echo "fuzz $name: ${execs:-0} executions, coverage ${edges:-0} (${features:-0} features), findings $found"
    if [ "$found" -ne 0 ]; then
      grep -E '^(==[0-9]+==ERROR|SUMMARY|.*property violated|.*runtime error)' "$log" | head -n 5 | sed 's/^/    /' || true
      find "$artifacts" -type f | sed 's/^/    input: /'
      echo "    log: $log"
    fi
  } >"$report"
}

# Each harness runs on one core: as many run at once as there are cores. Their lines are printed
# in the harnesses' order once all have ended.
names=()
for source in fuzz/*_fuzzer.cpp; do
  names+=("$(basename "$source" _fuzzer.cpp)")
done
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$name" &
done
wait || true

status=0
for name in "${names[@]}"; do
  report="$scratch/$name.report"
  if [ ! -s "$report" ]; then
    echo "fuzz $name: no report"
    status=1
    keep=1
    continue
  fi
  cat "$report"
  if ! head -n 1 "$report" | grep -q 'findings 0$'; then
    status=1
    keep=1
  fi
done
exit $status
