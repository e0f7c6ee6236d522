#!/usr/bin/env bash
# CPU the launcher spends while it waits: `virelda-launcher --headless` asks a patch server that
# accepts the connection and then stays silent, so the launcher sits in its reply wait; after
# SECONDS (default 10) its user + system CPU time is read from /proc and the process is ended.
# Goal: < 5 % of one core.
#   usage: bench/bench_idle_wait.sh [BUILD_DIR] [SECONDS]   (default build/release, 10)
# Prints "RESULT idle_wait_cpu_percent <value> le 5 ..." for bench/all.sh's table.
set -euo pipefail
build=$(realpath -m "${1:-build/release}")
seconds=${2:-10}
launcher="$build/bin/virelda-launcher"
[ -x "$launcher" ] || { echo "no $launcher; build virelda-launcher first" >&2; exit 2; }
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/web" "$work/game"

# A silent patch server and the page's web server, both on ephemeral ports of 127.0.0.1.
python3 - "$work" <<'PY' &
import http.server, socket, sys, threading, os
work = sys.argv[1]
silent = socket.socket(); silent.bind(("127.0.0.1", 0)); silent.listen(8)
held = []
def accept():
    while True:
        conn, _ = silent.accept()
        held.append(conn)  # kept open, never answered
threading.Thread(target=accept, daemon=True).start()
port = silent.getsockname()[1]
with open(os.path.join(work, "web", "page.html"), "w") as page:
    page.write("<html><!-- UPDATE_SERVER : 127.0.0.1 -->\n<!-- UPDATE_PORT : %d -->\n"
               "<span id=MESSAGE></span><span id=ERROR_MESSAGE></span></html>" % port)
os.chdir(os.path.join(work, "web"))
web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
with open(os.path.join(work, "web.port.tmp"), "w") as f:
    f.write(str(web.server_address[1]))
os.rename(os.path.join(work, "web.port.tmp"), os.path.join(work, "web.port"))
web.serve_forever()
PY
pids+=($!)
for _ in $(seq 100); do [ -f "$work/web.port" ] && break; sleep 0.1; done
web=$(cat "$work/web.port")

cp "$launcher" "$work/game/virelda-launcher"
cd "$work/game"
./virelda-launcher --headless /app_name:IdleBench "/start_page:http://127.0.0.1:$web/page.html" \
  >"$work/launcher.out" 2>&1 &
pid=$!
pids+=($pid)
sleep 2   # past the start-up: from here on it only waits for the reply
ticks_per_second=$(getconf CLK_TCK)
read_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
before=$(read_ticks)
sleep "$seconds"
after=$(read_ticks)
kill "$pid" 2>/dev/null || true
percent=$(awk -v a="$before" -v b="$after" -v t="$ticks_per_second" -v s="$seconds" \
  'BEGIN { printf "%.2f", 100 * (b - a) / t / s }')
echo "launcher CPU over ${seconds} s of waiting for a silent patch server: ${percent} % of one core"
echo "RESULT idle_wait_cpu_percent $percent le 5 CPU of a launcher waiting on a silent patch server"
