#!/usr/bin/env bash
# The patch server under abuse, full size: 1,000 launcher sessions beside 200 slow, 300 silent
# and 100 garbage connections (600 hostile against a cap of 300), a SIGHUP reload half-way.
# Two passes against one server: the sessions back to back (a burst), then spaced 200 ms apart
# per launcher thread, so that the crowd reconnects and fights for the cap for some 15 s.
# Prints the figures: failed sessions (goal 0), the server alive, its peak resident memory.
#
#   bench/bench_patchd_abuse.sh [build-dir]     (default: build-bench, configured here as Release)
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build-bench}
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIRELDA_BUILD_TESTS=OFF \
  -DVIRELDA_BUILD_BENCH=ON >/dev/null
nice cmake --build "$BUILD" -j2 --target virelda-patchd virelda-mkrelease bench_patchd_abuse >/dev/null
BIN=$BUILD/bin
LOAD=$(find "$BUILD" -name bench_patchd_abuse -type f -perm -u+x | head -1)
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" || true

WORK=$(mktemp -d)
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/tools3" "$WORK/demo12/data" "$WORK/local1"
printf 'launcher' > "$WORK/tools3/Virelda.exe"
printf 'local text' > "$WORK/local1/strings.txt"
for i in $(seq 1 40); do head -c $((i * 97)) /dev/zero | tr '\0' 'a' > "$WORK/demo12/data/file$i.bin"; done
MK="$BIN/virelda-mkrelease --quiet"
$MK --app DEMO_TOOLS --version 3 --build "$WORK/tools3" --launcher Virelda.exe \
  --mirror "'http'mirror1/patch" "$WORK/release" >/dev/null
$MK --app DEMO_LOCAL --version 1 --build "$WORK/local1" --mirror "'http'mirror1/patch" "$WORK/release" >/dev/null
$MK --app DEMO --version 12 --build "$WORK/demo12" --mirror "'http'mirror1/patch" "$WORK/release" >/dev/null

"$BIN/virelda-patchd" --release "$WORK/release" --address 127.0.0.1 --port 0 \
  --ports-file "$WORK/patchd.port" --max-connections 300 --max-request 1048576 \
  --max-buffered 16777216 2>"$WORK/patchd.log" &
PID=$!
for _ in $(seq 1 100); do [ -s "$WORK/patchd.port" ] && break; sleep 0.05; done
PORT=$(head -1 "$WORK/patchd.port")
"$LOAD" --port "$PORT" --pid "$PID" --pause 0 || status=$?
"$LOAD" --port "$PORT" --pid "$PID" --pause 200 || status=$?
grep -E "cap of|reload" "$WORK/patchd.log" | head -5
echo "hostile connections closed by the server, by reason:"
sed -nE 's/.*(empty lines|malformed request|request longer|timed out|request bytes of all).*/  \1/p' \
  "$WORK/patchd.log" | sort | uniq -c
exit "${status:-0}"
