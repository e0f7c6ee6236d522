#!/usr/bin/env bash
# 1 GiB in 2,000 files from a local nginx: the transfer layer (bench_download, one kept-alive
# connection, bytes kept in memory and summed) against one `curl` process fetching the same URLs
# over its kept-alive connection into /dev/null. nginx is installed with apt-get when missing and
# runs on 127.0.0.1 with its own configuration in a temporary folder.
#   bash bench/bench_download.sh [build folder]   (default: build-bench, configured Release)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
files=2000
total=$((1024 * 1024 * 1024))

if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  # No service start during the install: this script runs its own nginx.
  made_policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nginx-light >/dev/null || true
  if [ -n "$made_policy" ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIRELDA_BUILD_TESTS=OFF -DVIRELDA_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target bench_download >/dev/null

work="$(mktemp -d)"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/www/f" "$work/tmp" "$work/logs"

# Files of random sizes (1 KiB to about 1 MiB) adding up to exactly 1 GiB.
/usr/bin/python3 - "$work" "$files" "$total" <<'PY'
import os, random, sys
work, n, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(2026)
avg = total // n
sizes = [rng.randint(1024, 2 * avg - 1024) for _ in range(n)]
sizes[-1] += total - sum(sizes)
assert sizes[-1] > 0
with open(os.path.join(work, "list.txt"), "w") as lst:
    for i, size in enumerate(sizes):
        name = "/f/%04d.bin" % i
        with open(os.path.join(work, "www") + name, "wb") as f:
            f.write(os.urandom(size))
        lst.write("%s %d\n" % (name, size))
PY
chmod -R a+rX "$work/www"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout 60s;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
"$NGINX" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/f/0000.bin" && break
  sleep 0.1
done

while read -r path size; do
  printf 'url = "http://127.0.0.1:%s%s"\noutput = "/dev/null"\n' "$port" "$path"
done < "$work/list.txt" > "$work/curl.cfg"
cat "$work"/www/f/*.bin > /dev/null   # both read from the page cache

best_ours=""; best_curl=""; line=""
for round in 1 2 3; do
  out=$("$build/bench/bench_download" "'http'127.0.0.1:$port" "$work/list.txt")
  s=$(awk '{print $6}' <<<"$out")
  if [ -z "$best_ours" ] || awk -v a="$s" -v b="$best_ours" 'BEGIN{exit !(a<b)}'; then best_ours=$s; line=$out; fi
  start=$(date +%s.%N)
  curl -s -K "$work/curl.cfg"
  end=$(date +%s.%N)
  c=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
  if [ -z "$best_curl" ] || awk -v a="$c" -v b="$best_curl" 'BEGIN{exit !(a<b)}'; then best_curl=$c; fi
done

echo "transfer layer: $line"
awk -v o="$best_ours" -v c="$best_curl" -v t="$total" -v n="$files" 'BEGIN {
  printf "files %d, bytes %d\n", n, t
  printf "transfer layer  %8.3f s  %7.0f MiB/s\n", o, t / 1048576 / o
  printf "curl            %8.3f s  %7.0f MiB/s\n", c, t / 1048576 / c
  printf "ratio time transfer/curl  %.2f\n", o / c
  printf "RESULT download_vs_curl %.2f le 1.3 transfer layer / curl, %d files, 1 GiB from nginx, time\n", o / c, n
}'
