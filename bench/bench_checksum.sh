#!/usr/bin/env bash
# Checksum throughput beside the memory-bandwidth floor: memcpy in the program, and `cat` of the
# same 1 GiB file from the page cache. Prints MiB/s and the ratios.
#   bash bench/bench_checksum.sh [build folder]   (default: build-bench, configured Release)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIRELDA_BUILD_TESTS=OFF -DVIRELDA_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target bench_checksum >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
file="$work/data.bin"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null   # into the page cache

best_cat=0
for _ in 1 2 3; do
  start=$(date +%s.%N)
  cat "$file" > /dev/null
  end=$(date +%s.%N)
  rate=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", 1024 / (e - s) }')
  [ "$rate" -gt "$best_cat" ] && best_cat=$rate
done

declare -A r
while read -r name value; do r[$name]=$value; done < <("$build/bench/bench_checksum" "$file")

printf '%-34s %8s MiB/s\n' "cat from page cache" "$best_cat"
for k in checksum_file check_file checksum_ram checksum_xor_ram scalar_ram memcpy_ram checksum_hot_16k; do
  printf '%-34s %8s MiB/s\n' "$k" "${r[$k]}"
done
awk -v f="${r[checksum_file]}" -v k="${r[check_file]}" -v c="$best_cat" -v m="${r[checksum_ram]}" -v cp="${r[memcpy_ram]}" -v s="${r[scalar_ram]}" 'BEGIN {
  printf "ratio checksum_file / cat          %.2f\n", f / c
  printf "ratio checksum_ram / memcpy_ram    %.2f\n", m / cp
  printf "ratio checksum_ram / scalar_ram    %.2f\n", m / s
  printf "RESULT checksum_vs_cat %.2f le 1.2 checksum of a 1 GiB file / cat of it from the page cache, time\n", c / f
  printf "RESULT check_file_vs_cat %.2f info - the check of a plain 1 GiB archive entry (pieces summed as if XOR-ed) / cat, time\n", c / k
}'
