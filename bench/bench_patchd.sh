#!/usr/bin/env bash
# Patch server against nginx, measured in the same run.
#
# 1,000 concurrent launcher sessions (connect, the three QUERY requests of a patch-info run,
# close) against virelda-patchd, and the same three reply bodies fetched from nginx with one new
# connection per request. Prints both rates and their ratio (patchd / nginx; goal >= 0.5).
#
#   bench/bench_patchd.sh [build-dir]      (default: build-bench, configured here as Release)
# Environment: SESSIONS (default 20000), CONCURRENCY (default 1000), THREADS (patchd, default 2).
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build-bench}
SESSIONS=${SESSIONS:-20000}
CONCURRENCY=${CONCURRENCY:-1000}
THREADS=${THREADS:-2}

if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y -qq --no-install-recommends nginx-light || $SUDO apt-get install -y -qq nginx
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIRELDA_BUILD_TESTS=OFF \
    -DVIRELDA_BUILD_BENCH=ON >/dev/null
fi
nice cmake --build "$BUILD" -j2 --target virelda-patchd virelda-mkrelease bench_patchd >/dev/null
BIN=$BUILD/bin
LOAD=$BUILD/bench/bench_patchd
[ -x "$LOAD" ] || LOAD=$(find "$BUILD" -name bench_patchd -type f -perm -u+x | head -1)

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" || true

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# A release like patch day: the launcher and its tools current, 40 game files changed in 13.
mkdir -p "$WORK/tools3" "$WORK/demo12/data" "$WORK/demo13/data" "$WORK/local1"
printf 'launcher' > "$WORK/tools3/Virelda.exe"
printf 'local text' > "$WORK/local1/strings.txt"
for i in $(seq 1 40); do
  head -c $((i * 97)) /dev/zero | tr '\0' 'a' > "$WORK/demo12/data/file$i.bin"
  head -c $((i * 97)) /dev/zero | tr '\0' 'b' > "$WORK/demo13/data/file$i.bin"
done
MK="$BIN/virelda-mkrelease --quiet"
$MK --app DEMO_TOOLS --version 3 --build "$WORK/tools3" --launcher Virelda.exe \
  --mirror "'http'mirror1/patch" "$WORK/release" >/dev/null
$MK --app DEMO_LOCAL --version 1 --build "$WORK/local1" --mirror "'http'mirror1/patch" "$WORK/release" >/dev/null
$MK --app DEMO --version 12 --build "$WORK/demo12" --mirror "'http'mirror1/patch" \
  --mirror "'ftp'mirror2/patch" "$WORK/release" >/dev/null
$MK --app DEMO --version 13 --build "$WORK/demo13" "$WORK/release" >/dev/null

"$BIN/virelda-patchd" --release "$WORK/release" --address 127.0.0.1 --port 0 \
  --ports-file "$WORK/patchd.port" --threads "$THREADS" --max-connections 20000 2>"$WORK/patchd.log" &
PIDS+=($!)
for _ in $(seq 1 100); do [ -s "$WORK/patchd.port" ] && break; sleep 0.05; done
PATCHD_PORT=$(head -1 "$WORK/patchd.port")

mkdir -p "$WORK/www"
# nginx's workers drop root rights: they must be able to read the replies.
chmod 755 "$WORK" "$WORK/www"
"$LOAD" dump --port "$PATCHD_PORT" --out "$WORK/www"
chmod 644 "$WORK"/www/q*

NGINX_PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/nginx"
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes $THREADS;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log crit;
daemon off;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NGINX_PORT backlog=4096;
    root $WORK/www;
  }
}
CONF
"$NGINX" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" 2>"$WORK/nginx/stderr" &
PIDS+=($!)
for _ in $(seq 1 100); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1',$NGINX_PORT)).close()" 2>/dev/null && break
  sleep 0.05
done

# Warm both, then measure each.
"$LOAD" patchd --port "$PATCHD_PORT" --out "$WORK/www" --sessions 2000 --concurrency "$CONCURRENCY" >/dev/null || true
"$LOAD" http --port "$NGINX_PORT" --out "$WORK/www" --sessions 2000 --concurrency "$CONCURRENCY" >/dev/null || true
# CPU time (user + system, clock ticks) of a process and its children, e.g. nginx's workers:
# on a shared machine the rate follows the load, the CPU spent per session does not.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}
PATCHD_PID=${PIDS[0]}
NGINX_PID=${PIDS[1]}
C0=$(cpu_ticks "$PATCHD_PID")
P=$("$LOAD" patchd --port "$PATCHD_PORT" --out "$WORK/www" --sessions "$SESSIONS" --concurrency "$CONCURRENCY" || true)
C1=$(cpu_ticks "$PATCHD_PID")
N0=$(cpu_ticks "$NGINX_PID")
N=$("$LOAD" http --port "$NGINX_PORT" --out "$WORK/www" --sessions "$SESSIONS" --concurrency "$CONCURRENCY" || true)
N1=$(cpu_ticks "$NGINX_PID")
K=$("$LOAD" http-keepalive --port "$NGINX_PORT" --out "$WORK/www" --sessions "$SESSIONS" --concurrency "$CONCURRENCY" || true)
N2=$(cpu_ticks "$NGINX_PID")
echo "$P"
echo "nginx $N"
echo "nginx $K"
HZ=$(getconf CLK_TCK)
/usr/bin/python3 -c "
p=($C1-$C0)/$HZ/$SESSIONS*1e6; n=($N1-$N0)/$HZ/$SESSIONS*1e6; k=($N2-$N1)/$HZ/$SESSIONS*1e6
print('CPU per session: patchd %.1f us; nginx %.1f us with a connection per request, %.1f us with one kept alive' % (p, n, k))
print('RESULT patchd_cpu_vs_nginx %.2f le 1.0 CPU time per patch-info session, patchd / nginx keep-alive (one connection each)' % (p / k if k else float('inf')))"
PR=$(echo "$P" | sed -n 's/.*sessions_per_second=\([0-9.]*\).*/\1/p')
NR=$(echo "$N" | sed -n 's/.*sessions_per_second=\([0-9.]*\).*/\1/p')
/usr/bin/python3 -c "r=$PR/$NR; print('ratio patchd/nginx = %.2f (goal >= 0.5): %s' % (r, 'met' if r >= 0.5 else 'NOT met'))"
/usr/bin/python3 -c "print('RESULT patchd_vs_nginx %.2f ge 0.5 patch-info sessions per second, patchd / nginx ($SESSIONS sessions, $CONCURRENCY at once)' % ($PR/$NR))"
