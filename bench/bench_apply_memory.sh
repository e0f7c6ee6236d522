#!/usr/bin/env bash
# Peak resident memory of applying one large downloaded file into the packed archive, from the
# file it was downloaded to: the peak (VmHWM) after the apply against the process idle with its
# archive open, and the same apply from memory beside it. Goal: peak <= idle + 64 MiB at 1 GiB.
#   usage: bench/bench_apply_memory.sh [BUILD_DIR] [MiB]   (default build/release, 256 MiB)
# Prints "RESULT apply_peak_over_idle_mib <MiB> le 64 ..." for bench/all.sh's table.
set -euo pipefail
build=${1:-build/release}
mib=${2:-256}
program="$build/bench/bench_apply_memory"
[ -x "$program" ] || { echo "no $program; build the target bench_apply_memory first" >&2; exit 2; }
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

made=$("$program" make "$work/big.part" "$mib")
checksum=${made##* }
echo "content ${mib} MiB, download $(( $(stat -c %s "$work/big.part") >> 20 )) MiB"
for form in file memory; do
  rm -rf "$work/game" && mkdir "$work/game"
  out=$(cd "$work/game" && "$program" apply "$work/big.part" "$mib" "$checksum" \
        $([ "$form" = memory ] && echo memory))
  idle=$(awk '/^idle_kib/ {print $2}' <<<"$out")
  peak=$(awk '/^peak_kib/ {print $2}' <<<"$out")
  result=$(awk '/^peak_kib/ {print $4}' <<<"$out")
  printf '%-7s idle %6d KiB  peak %8d KiB  peak - idle %6d MiB  result %s\n' \
    "$form" "$idle" "$peak" $(( (peak - idle) >> 10 )) "$result"
  [ "$result" = 0 ] || { echo "the apply from $form answered $result" >&2; exit 1; }
  if [ "$form" = file ]; then over=$(( (peak - idle) >> 10 )); fi
done
echo "RESULT apply_peak_over_idle_mib $over le 64 peak - idle applying ${mib} MiB from its file"
