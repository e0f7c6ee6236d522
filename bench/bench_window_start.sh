#!/usr/bin/env bash
# Window start-up: the launcher's window face from process start to the start page shown,
# against a bare QWebEngineView program showing the same page from http.server on 127.0.0.1, in
# the same run on the same display, alternating, best of 5 each. Goal: ratio <= 1.2. Also prints
# the peak memory of each process tree (sum of the peak resident sizes of the process and the
# engine's helper processes).
#   usage: bench/bench_window_start.sh [BUILD_DIR]   (a build with Qt 6 WebEngine)
set -euo pipefail
build=${1:-build/release}
program="$build/bench/bench_window_start"
[ -x "$program" ] || { echo "no $program; build the target bench_window_start first" >&2; exit 2; }
program=$(realpath "$program")
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (scripts/setup.sh installs it)" >&2; exit 2; }
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

cat > "$work/launcher.html" <<'HTML'
<!DOCTYPE html><html><head><title>Launcher</title>
<!-- LAUNCHER_SIZE : 800,602 --><!-- MOVE_BOX_RECT : 0,0,800,40 -->
<style>body{margin:0;background:#1c1f2e;color:#f3dd86;font:14px sans-serif}
.bar{margin:20px;height:12px;background:#333}.bar div{height:12px;width:40%;background:#c8a048}</style></head>
<body><h1>Virelda</h1><div class="bar" id="PROGRESS_1"><div></div></div><div id="START_BUTTON">
<a href="action://START/">Start</a></div></body></html>
HTML
mkdir -p "$work/runtime" && chmod 700 "$work/runtime"
/usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory "$work" 0 > "$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q "port" "$work/server.log" && break; sleep 0.1; done
port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/server.log" | head -1)
url="http://127.0.0.1:$port/launcher.html"

export XDG_RUNTIME_DIR="$work/runtime" QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}"
cd "$work"  # the launcher log of the runs stays in the scratch folder
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  for i in 1 2 3 4 5; do
    "$0" window "$1" 2>/dev/null | grep shown_ms
    "$0" bare "$1" 2>/dev/null | grep shown_ms
  done' "$program" "$url" > "$work/runs.txt"

/usr/bin/python3 - "$work/runs.txt" <<'PY'
import sys, re
runs = {'window': [], 'bare': []}
for line in open(sys.argv[1]):
    m = re.match(r'(\w+) shown_ms=(\d+) tree_peak_kib=(\d+)', line)
    if m: runs[m.group(1)].append((int(m.group(2)), int(m.group(3))))
if not runs['window'] or not runs['bare']:
    sys.exit('a program did not show the page')
w = min(t for t, _ in runs['window']); b = min(t for t, _ in runs['bare'])
wm = max(m for _, m in runs['window']); bm = max(m for _, m in runs['bare'])
print('launcher window: start page shown after %5d ms (best of %d), tree peak %6.1f MiB' % (w, len(runs['window']), wm / 1024))
print('bare web view:   page shown after       %5d ms (best of %d), tree peak %6.1f MiB' % (b, len(runs['bare']), bm / 1024))
print('ratio launcher/bare: %.2f (goal <= 1.2)' % (w / b))
print('RESULT window_vs_bare %.2f le 1.2 window start to start page shown / bare QWebEngineView, time' % (w / b))
print('RESULT window_tree_peak_mib %.1f info - peak memory of the window process tree, MiB (bare view: %.1f MiB)' % (wm / 1024, bm / 1024))
PY
