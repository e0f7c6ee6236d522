#!/usr/bin/env bash
# A whole update through the headless launcher, and the recovery check of the installation it
# made, each against its floor, measured in the same run.
#
# A game build of FILES files adding up to MIB MiB (default 2,000 files / 1 GiB; one file is a
# sixteenth of the whole, the others 1 KiB to about twice their average) is published with
# virelda-mkrelease, its lists served by virelda-patchd and its compressed blocks and the start
# page by a local nginx on 127.0.0.1 (python3 -m http.server when nginx is absent; the output says
# so). Then, ROUNDS times each, best kept:
#   update  `virelda-launcher --headless` installs the release into an empty game folder;
#   floor   one `curl` process fetches every block over its kept-alive connection into files,
#           then bench_inflate inflates each block in one pass with zlib and writes it out.
#           Goal: update / floor <= 1.3.
#   memory  the launcher's peak resident size (VmHWM, from GNU time) during the update, against
#           2 x the largest file + the peak of an idle launcher (the same launcher run again on
#           the installed game: page, patch-info query, nothing to fetch).
#   check   `virelda-launcher --headless --yes --action CHECK` on the intact installation, as a
#           whole process (its idle update pass included), against `cat` of the installed files
#           from the page cache. Goal: check / cat <= 1.5. Also shown: (check - idle) / cat,
#           the check run without the start-up and update pass that every launcher run has.
# With --rtt MS the mirror is reached through bench/delay_proxy.py, which gives loopback the
# round trip of a real link (MS milliseconds), and the comparison is the first install against
# `curl --parallel --parallel-max N` fetching the same blocks over the same link (N from
# --connections, default 8; the launcher runs with download.connections N). Goal: <= 1.3.
# The check is not run in that mode.
# Shared machine: the figures are indicative; rerun before trusting a single one.
#
#   bash bench/bench_update.sh [--files N] [--mib M] [--rounds R] [--rtt MS] [--connections N]
#                              [BUILD_DIR]
#   (default build/release; --quick = --files 200 --mib 64 --rounds 3)
# The last lines are "RESULT <name> <value> <le|ge> <goal> <what>" for bench/all.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
files=2000 mib=1024 rounds=2 build="" rtt="" connections=8
while [ $# -gt 0 ]; do
  case "$1" in
    --rtt) rtt=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --quick) files=200; mib=64; rounds=3; shift ;;
    -h|--help) sed -n '2,32p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 64 ;;
    *) build=$1; shift ;;
  esac
done
build="$(realpath -m "${build:-$root/build/release}")"
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is missing" >&2; exit 2; }
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target virelda-launcher virelda-mkrelease virelda-patchd bench_inflate >/dev/null
bin="$build/bin"
inflate="$build/bench/bench_inflate"

work="$(mktemp -d /var/tmp/virelda-bench-update-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
  rm -f "/tmp/Global\\${app:-}_LAUNCHER.lock"  # the launchers' single-instance lock file
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/build" "$work/www/web" "$work/logs" "$work/tmp"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
mirror_port=$(free_port)
app="BENCH$$"
# The port the launcher and the floor fetch blocks from: the mirror's, or the delaying proxy's.
served_port=$mirror_port
if [ -n "$rtt" ]; then
  /usr/bin/python3 "$root/bench/delay_proxy.py" --listen-port-file "$work/proxy.port" \
    --target-port "$mirror_port" --rtt-ms "$rtt" 2>"$work/logs/proxy.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/proxy.port" ] && break; sleep 0.1; done
  served_port=$(head -1 "$work/proxy.port")
fi

# The game build: compressible content (16 symbols a byte, about half of it survives deflate).
largest=$(/usr/bin/python3 - "$work/build" "$files" "$((mib * 1048576))" <<'PY'
import hashlib, os, random, sys
folder, n, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(2026)
big = total // 16
rest = total - big
avg = rest // (n - 1)
raw = [rng.randint(1024, 2 * avg - 1024) for _ in range(n - 1)]
sizes = [max(1, r * rest // sum(raw)) for r in raw]
sizes[-1] += rest - sum(sizes)
assert sizes[-1] > 0
sizes.append(big)
table = bytes(b"0123456789abcdef"[i % 16] for i in range(256))
for i, size in enumerate(sizes):
    # Flat names: virelda-mkrelease publishes them scrambled, which the launcher reads back
    # whatever the name. (A plain name below a folder is published as it is, and about one in
    # 84 of those reads as a scrambled name to the launcher, which then refuses it.) Names that
    # differ in most places: the scrambled forms of names a character or two apart can meet
    # when letter case is ignored, which virelda-mkrelease refuses.
    name = os.path.join(folder, hashlib.sha1(b"%d" % i).hexdigest()[:16] + ".bin")
    with open(name, "wb") as f:
        f.write(os.urandom(size).translate(table))
print(max(sizes))
PY
)
# nginx's workers drop root rights: everything they serve must be readable.
"$bin/virelda-mkrelease" --quiet --app "$app" --version 1 --build "$work/build" \
  --mirror "'http'127.0.0.1:$served_port/release/mirror/" "$work/www/release" >/dev/null
chmod -R a+rX "$work/www"

NGINX="$(command -v nginx || { [ -x /usr/sbin/nginx ] && echo /usr/sbin/nginx; } || true)"
if [ -n "$NGINX" ]; then
  mirror_kind=nginx
  cat > "$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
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
    listen 127.0.0.1:$mirror_port;
    root $work/www;
  }
}
CONF
  "$NGINX" -p "$work" -c "$work/nginx.conf" 2>"$work/logs/nginx.stderr" &
  pids+=($!)
else
  mirror_kind="python3 http.server (nginx is not installed: apt-get install -y nginx)"
  echo "note: nginx is absent; the mirror is python3 -m http.server, a much slower floor" >&2
  /usr/bin/python3 -m http.server "$mirror_port" --bind 127.0.0.1 --directory "$work/www" >"$work/logs/http.log" 2>&1 &
  pids+=($!)
fi

"$bin/virelda-patchd" --release "$work/www/release" --address 127.0.0.1 --port 0 \
  --ports-file "$work/patchd.port" 2>"$work/logs/patchd.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/patchd.port" ] && break; sleep 0.05; done
patch_port=$(head -1 "$work/patchd.port")
printf '<html><!-- UPDATE_SERVER : 127.0.0.1 -->\n<!-- UPDATE_PORT : %s -->\n<span id=MESSAGE></span><span id=ERROR_MESSAGE></span></html>\n' \
  "$patch_port" > "$work/www/web/page.html"
chmod a+r "$work/www/web/page.html"
page="http://127.0.0.1:$mirror_port/web/page.html"
for _ in $(seq 100); do curl -sf -o /dev/null "$page" && break; sleep 0.1; done
curl -sf -o /dev/null "$page" || { echo "the mirror does not answer" >&2; exit 1; }

# The floor's inputs: one curl config naming every block of the release list, one inflate list
# from the downloaded block to the file under its name in the build.
/usr/bin/python3 - "$work" "$served_port" <<'PY'
import glob, os, sys, urllib.parse
work, port = sys.argv[1], sys.argv[2]
(release,) = glob.glob(os.path.join(work, "www", "release", "lists", "*.release"))
with open(os.path.join(work, "curl.cfg"), "w") as cfg, open(os.path.join(work, "inflate.txt"), "w") as lst:
    for i, line in enumerate(open(release, encoding="latin-1")):
        fields = line.rstrip("\n").split("\t")
        if fields[0] != "file":
            continue
        plain, published, prefix = fields[2], fields[3], fields[8]
        url = "http://127.0.0.1:%s/release/mirror%s" % (port, urllib.parse.quote(prefix + published))
        block = "%s/floor/blocks/%d" % (work, i)
        cfg.write('url = "%s"\noutput = "%s"\n' % (url, block))
        lst.write("%s\t%s/floor/game/%s\n" % (block, work, plain))
PY
find "$work/www" -type f -exec cat {} + > /dev/null   # everything served comes from the page cache

fresh_install() {
  rm -rf "$work/install"
  mkdir -p "$work/install"
  cp "$bin/virelda-launcher" "$work/install/virelda-launcher"
}
# timed NAME COMMAND...: runs the command under GNU time and adds its wall and CPU (user +
# system) seconds to wall[NAME] and cpu[NAME], its peak resident KiB to kib[NAME] (the largest).
declare -A wall cpu kib best_wall best_cpu
timed() {
  local name=$1 rc=0; shift
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" || rc=$?
  local w u s m
  read -r w u s m < <(tail -1 "$work/time.txt")
  wall[$name]=$(awk -v a="${wall[$name]:-0}" -v b="$w" 'BEGIN { print a + b }')
  cpu[$name]=$(awk -v a="${cpu[$name]:-0}" -v b="$u" -v c="$s" 'BEGIN { print a + b + c }')
  kib[$name]=$(awk -v a="${kib[$name]:-0}" -v b="$m" 'BEGIN { print (b > a) ? b : a }')
  return $rc
}
# keep NAME: the round's figures of NAME, the best (lowest) kept in best_wall and best_cpu.
keep() {
  local name=$1
  best_wall[$name]=$(awk -v a="${best_wall[$name]:-}" -v b="${wall[$name]}" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }')
  best_cpu[$name]=$(awk -v a="${best_cpu[$name]:-}" -v b="${cpu[$name]}" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }')
  wall[$name]=0 cpu[$name]=0
}
# Runs the launcher in the game folder with the given options, timed as NAME. A launcher that
# does not end with 0 ends the benchmark.
launcher() {
  local name=$1 status=0; shift
  cd "$work/install"
  timed "$name" ./virelda-launcher --headless "$@" "/app_name:$app" "/start_page:$page" \
    ${rtt:+"/download.connections:$connections"} \
    >"$work/logs/launcher.out" 2>"$work/logs/launcher.err" || status=$?
  cd "$work"
  if [ "$status" -ne 0 ]; then
    echo "the launcher ended with $status:" >&2
    tail -n 5 "$work/logs/launcher.out" "$work/logs/launcher.err" >&2
    exit 1
  fi
}

if [ -n "$rtt" ]; then
  for round in $(seq "$rounds"); do
    fresh_install
    launcher update
    keep update
    rm -rf "$work/floor"
    mkdir -p "$work/floor"
    timed floor curl -s --fail --create-dirs --parallel --parallel-immediate \
      --parallel-max "$connections" -K "$work/curl.cfg"
    keep floor
  done
  echo "mirror: $mirror_kind behind a ${rtt} ms round trip; $files files, $mib MiB; best of $rounds rounds"
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores (a shared machine: indicative figures)"
  printf 'first install (headless launcher)   %9.3f s\n' "${best_wall[update]}"
  printf 'curl, %2d parallel transfers         %9.3f s\n' "$connections" "${best_wall[floor]}"
  awk -v u="${best_wall[update]}" -v f="${best_wall[floor]}" -v n="$files" -v r="$rtt" -v c="$connections" 'BEGIN {
    printf "RESULT latency_install_vs_curl_parallel %.2f le 1.3 first install of %d files over a %d ms round trip / curl with %d parallel transfers, wall\n", u / f, n, r, c
  }'
  exit 0
fi

for round in $(seq "$rounds"); do
  fresh_install
  sync
  launcher update
  keep update
  launcher idle   # the installed game: the idle launcher
  keep idle
  launcher check --yes --action CHECK
  keep check
  # The check was asked for and ended finding nothing to mend. The face draws what it sees at its
  # ticks: on a small installation the check's own states may pass between two of them.
  check_message=$(tail -n 1 "$work/logs/launcher.out")
  grep -q "action: CHECK" "$work/logs/launcher.err" && [ "$check_message" = "Already Updated" ] ||
    { echo "the check did not run to its end" >&2; cat "$work/logs/launcher.err" "$work/logs/launcher.out" | tail -n 20 >&2; exit 1; }

  mapfile -t installed < <(find "$work/install" -type f ! -name virelda-launcher ! -name '*.log')
  cat "${installed[@]}" > /dev/null
  for _ in 1 2 3; do
    timed cat cat "${installed[@]}" > /dev/null
    keep cat
  done

  rm -rf "$work/floor"
  mkdir -p "$work/floor"
  sync
  timed floor curl -s --fail --create-dirs -K "$work/curl.cfg"
  timed floor "$inflate" "$work/inflate.txt" > /dev/null
  keep floor
  if [ "$round" = 1 ]; then
    diff -r -q "$work/build" "$work/floor/game" >/dev/null || { echo "the floor's files differ from the build" >&2; exit 1; }
  fi
done
installed_bytes=$(du -sb "$work/install" | cut -f1)

echo "mirror: $mirror_kind; $files files, $mib MiB, largest file $((largest / 1024)) KiB; best of $rounds rounds"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores (a shared machine: indicative figures)"
printf '%-34s %9s %9s\n' "" "wall s" "cpu s"
for n in update floor idle check cat; do
  case $n in
    update) what="update (headless launcher)" ;;
    floor) what="floor (curl + one-pass inflate)" ;;
    idle) what="idle launcher run" ;;
    check) what="check (whole process)" ;;
    cat) what="cat of the installation ($((installed_bytes / 1048576)) MiB)" ;;
  esac
  printf '%-34s %9.3f %9.3f\n' "$what" "${best_wall[$n]}" "${best_cpu[$n]}"
done
echo "check's last line: $check_message"
awk -v uw="${best_wall[update]}" -v uc="${best_cpu[update]}" -v fw="${best_wall[floor]}" -v fc="${best_cpu[floor]}" \
    -v cw="${best_wall[check]}" -v cc="${best_cpu[check]}" -v iw="${best_wall[idle]}" -v kw="${best_wall[cat]}" -v kc="${best_cpu[cat]}" \
    -v p="${kib[update]}" -v ip="${kib[idle]}" -v l="$largest" -v mib="$mib" -v n="$files" 'BEGIN {
  limit = 2 * l / 1024 + ip
  printf "peak memory: update %.1f MiB, idle launcher %.1f MiB, largest file %.1f MiB\n", p / 1024, ip / 1024, l / 1048576
  printf "RESULT update_vs_floor %.2f le 1.3 whole update (%d files, %d MiB) / curl + one-pass inflate, wall\n", uw / fw, n, mib
  printf "RESULT update_vs_floor_cpu %.2f le 1.3 the same, cpu time (user + system)\n", uc / fc
  printf "RESULT check_vs_cat %.2f le 1.5 recovery check of the installation / cat from the page cache, wall\n", cw / kw
  printf "RESULT check_vs_cat_cpu %.2f le 1.5 the same, cpu time (user + system)\n", cc / kc
  printf "RESULT check_beyond_idle_vs_cat %.2f info - (check - idle launcher run) / cat, wall: the check run alone, without start-up and the update pass\n", (cw - iw) / kw
  printf "RESULT update_peak_mib %.1f le %.1f peak memory of the update, MiB (goal 2 x largest file + idle launcher)\n", p / 1024, limit / 1024
}'
