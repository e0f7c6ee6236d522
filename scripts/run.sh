#!/usr/bin/env bash
# The main job in one command: a studio's first look at its launcher.
#
# Installs what is missing (scripts/setup.sh), builds the programs, writes the sample game
# (scripts/sample_game.py: three versions), publishes it with virelda-mkrelease, serves it with
# virelda-patchd and a mirror (nginx when installed, else python3's http.server), and runs the
# launcher in a game folder through:
#   1. the first install (version 1),
#   2. an update (version 2: files changed, added and removed),
#   3. the self-update (version 3 brings a new launcher, which starts again by itself and, the
#      version being marked "continue", asks the patch server once more), then PLAY: the launcher
#      starts virelda-demo-client, which answers the start-up handshake, and ends. Where Wine is
#      installed, the client is the demo client's Windows build, started through Wine.
# With --windows the player's side is Windows: the launcher's Windows build (64-bit, mingw-w64)
# runs under wine64 with its terminal face and starts the demo client's Windows build itself; the
# patch server, the mirror and the release tools stay the Linux programs they are for operators.
# The window is used when $DISPLAY is set and the launcher was built with its window face;
# otherwise the terminal face (--headless). Every server started here is stopped at the end, on
# an error and on Ctrl-C, unless --keep-serving is given.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bash scripts/run.sh [options]

  --keep-serving   leave the patch server and the mirror running at the end and print how to
                   start the launcher's window by hand (Ctrl-C stops them)
  --headless       use the terminal face even when a window could be shown
  --small          a small sample game (300 files, about 15 MB) instead of the full one
                   (2600 files, about 240 MB)
  --dir DIR        working folder (default build/mainjob); emptied first, the sample game is
                   reused when it is current
  --no-setup       do not run scripts/setup.sh
  --no-build       do not build; the programs must be in --bin already
  --bin DIR        folder of the built programs (default build/release/bin)
  --windows        run the launcher's Windows build under wine64 (the terminal face)
  --windows-bin DIR  folder of the Windows programs (default build/windows-x64/bin)
  --app NAME       application name of the sample game (default VIRELDA)
  --mirror KIND    nginx or python (default: nginx when installed, else python)
  --help           this text
EOF
}

repo=$(cd "$(dirname "$0")/.." && pwd)
work="$repo/build/mainjob"
bin="$repo/build/release/bin"
app=VIRELDA
winbin="$repo/build/windows-x64/bin"
keep=0 headless=0 small=0 setup=1 build=1 mirror_kind="" windows=0
while [ $# -gt 0 ]; do
  case "$1" in
    --keep-serving) keep=1 ;;
    --headless) headless=1 ;;
    --small) small=1 ;;
    --no-setup) setup=0 ;;
    --no-build) build=0 ;;
    --dir) work=$(realpath -m "${2:?--dir needs a folder}"); shift ;;
    --bin) bin=$(realpath -m "${2:?--bin needs a folder}"); shift ;;
    --windows) windows=1; headless=1 ;;
    --windows-bin) winbin=$(realpath -m "${2:?--windows-bin needs a folder}"); shift ;;
    --app) app=${2:?--app needs a name}; shift ;;
    --mirror) mirror_kind=${2:?--mirror needs nginx or python}; shift ;;
    --help|-h) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 64 ;;
  esac
  shift
done
case "$app" in *[!A-Za-z0-9_]*|"") echo "run.sh: --app takes letters, digits and _" >&2; exit 64 ;; esac

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
fail() { echo "run.sh: $*" >&2; exit 1; }

# Servers started here, stopped by the trap.
pids=()
stop_servers() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
on_exit() {
  local status=$?
  stop_servers
  exit "$status"
}
trap on_exit EXIT
trap 'echo; echo "run.sh: interrupted" >&2; exit 130' INT TERM

# Waits up to 30 s for a command to succeed.
wait_until() {
  local i
  for i in $(seq 300); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

if [ "$setup" = 1 ]; then
  say "Installing what is missing (scripts/setup.sh)"
  bash "$repo/scripts/setup.sh"
fi
if [ "$build" = 1 ]; then
  say "Building the programs (release)"
  [ -f /work/dev-env.sh ] && . /work/dev-env.sh
  (cd "$repo" && cmake --preset release >/dev/null && cmake --build --preset release --target virelda_programs)
  if [ "$windows" = 1 ]; then
    say "Building the Windows programs (windows-x64)"
    (cd "$repo" && cmake --preset windows-x64 >/dev/null && cmake --build --preset windows-x64 --target virelda_programs)
  fi
fi
wine=""
if [ "$windows" = 1 ]; then
  for w in wine64 /usr/lib/wine/wine64; do
    if command -v "$w" >/dev/null 2>&1; then wine=$(command -v "$w"); break; fi
  done
  [ -n "$wine" ] || fail "--windows needs wine64 (scripts/setup.sh installs it)"
  for p in virelda-launcher.exe virelda-demo-client.exe; do
    [ -f "$winbin/$p" ] || fail "$winbin/$p is missing (build the windows-x64 preset, or drop --no-build)"
  done
  export WINEDEBUG=${WINEDEBUG:--all}
fi
linux_programs=(virelda-mkrelease virelda-patchd virelda-stamp)
[ "$windows" = 1 ] || linux_programs+=(virelda-launcher virelda-demo-client)
for p in "${linux_programs[@]}"; do
  [ -x "$bin/$p" ] || fail "$bin/$p is missing (build first, or drop --no-build)"
done

# The face: the window when there is a display and the build has the launcher's window module
# (built with Qt WebEngine; the launcher loads it from beside itself).
face=headless
if [ "$headless" = 0 ] && [ -n "${DISPLAY:-}" ] && [ -f "$bin/virelda-launcher-window.so" ]; then
  face=window
fi
if [ -z "$mirror_kind" ]; then
  if command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ]; then mirror_kind=nginx; else mirror_kind=python; fi
fi
case "$mirror_kind" in nginx|python) ;; *) fail "--mirror takes nginx or python" ;; esac

mkdir -p "$work"
for d in release www game logs tools-build nginx mirror.port patchd.ports; do rm -rf "${work:?}/$d"; done
mkdir -p "$work/www/launcher" "$work/release/mirror" "$work/game" "$work/logs" "$work/tools-build"
ln -s ../release/mirror "$work/www/patch"

# The sample game, reused while the generator and its arguments are the same.
if [ "$small" = 1 ]; then sample_args=(--files 300 --megabytes 8); else sample_args=(); fi
sample_key="$(sha256sum "$repo/scripts/sample_game.py" | cut -c1-16) ${sample_args[*]:-default} windows=$windows"
if [ "$(cat "$work/sample/.key" 2>/dev/null)" != "$sample_key" ]; then
  say "Writing the sample game (scripts/sample_game.py ${sample_args[*]:-})"
  python3 "$repo/scripts/sample_game.py" "$work/sample" "${sample_args[@]}"
  # The game's zlib1.dll is a real one here, as a real game's is: Wine's own user32.dll imports
  # zlib1.dll (Windows' does not) and looks for it beside the program first, so the sample's
  # stand-in bytes would stop a launcher under Wine before it starts.
  if [ "$windows" = 1 ]; then
    dll=/usr/x86_64-w64-mingw32/lib/zlib1.dll
    [ -f "$dll" ] || fail "$dll is missing (scripts/setup.sh installs libz-mingw-w64)"
    for v in 1 2 3; do cp "$dll" "$work/sample/v$v/zlib1.dll"; done
  fi
  echo "$sample_key" >"$work/sample/.key"
fi
for v in 1 2 3; do
  echo "  version $v: $(find "$work/sample/v$v" -type f | wc -l) files, $(du -sm --apparent-size "$work/sample/v$v" | cut -f1) MB"
done

say "Starting the mirror ($mirror_kind) and the patch server"
if [ "$mirror_kind" = nginx ]; then
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  mirror_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$work/nginx/tmp"
  nginx_user=""
  [ "$(id -u)" = 0 ] && nginx_user="user root root;"
  cat >"$work/nginx/nginx.conf" <<EOF
$nginx_user
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/logs/mirror-error.log;
events { worker_connections 256; }
http {
  access_log $work/logs/mirror-access.log;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  types { text/html html; image/gif gif; application/javascript js; }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$mirror_port;
    root $work/www;
  }
}
EOF
  "$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" -e "$work/logs/mirror-error.log" 2>>"$work/logs/mirror-error.log" &
  pids+=($!)
else
  python3 -c '
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os; os.replace(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
' "$work/www" "$work/mirror.port" 2>"$work/logs/mirror-access.log" &
  pids+=($!)
  wait_until test -s "$work/mirror.port" || fail "the mirror did not start"
  mirror_port=$(cat "$work/mirror.port")
fi
mirror="http://127.0.0.1:$mirror_port"
echo ok >"$work/www/launcher/alive.txt"
wait_until curl -fs -o /dev/null "$mirror/launcher/alive.txt" || fail "the mirror does not answer (see $work/logs/mirror-*.log)"

publish() {  # form version build [options]
  local form=$1 version=$2 build=$3
  shift 3
  "$bin/virelda-mkrelease" --quiet --app "$app$form" --version "$version" --build "$build" "$@" "$work/release" \
    2>&1 | tee -a "$work/logs/mkrelease.log"
}
say "Publishing version 1"
publish "" 1 "$work/sample/v1" --mirror "'http'127.0.0.1:$mirror_port/patch/"

"$bin/virelda-patchd" --release "$work/release" --address 127.0.0.1 --port 0 \
  --ports-file "$work/patchd.ports" 2>"$work/logs/patchd.log" &
pids+=($!)
patchd_pid=$!
wait_until test -s "$work/patchd.ports" || fail "the patch server did not start (see $work/logs/patchd.log)"
patch_port=$(head -n 1 "$work/patchd.ports")
echo "  mirror $mirror/ serving $work/www, patch server 127.0.0.1:$patch_port"

# Tells the patch server to read the release again and waits until it has.
reloads=0
reload_patchd() {
  reloads=$((reloads + 1))
  kill -HUP "$patchd_pid"
  wait_until reloaded || fail "the patch server did not reload (see $work/logs/patchd.log)"
}
reloaded() { [ "$(grep -c 'release reloaded' "$work/logs/patchd.log")" -ge "$reloads" ]; }

# The start pages, with the patch server's port.
for page in double single; do
  sed "s/@PATCH_PORT@/$patch_port/" "$repo/resources/start_pages/$page.html" >"$work/www/launcher/$page.html"
done
cp -r "$repo/resources/start_pages/img" "$work/www/launcher/img"

# The game folder as a player gets it: the launcher (and its window module when the build has
# it), its configuration block naming the application and the two-bar start page; the stand-in
# game client beside it.
stamp() {  # launcher page
  "$bin/virelda-stamp" "$1" --text "$app;$mirror/launcher/$2;http://;800;602" >/dev/null
}
# On Windows the launcher is virelda-launcher.exe.
launcher_name=virelda-launcher
launcher_build="$bin/virelda-launcher"
if [ "$windows" = 1 ]; then
  launcher_name=virelda-launcher.exe
  launcher_build="$winbin/virelda-launcher.exe"
fi
cp "$launcher_build" "$work/game/$launcher_name"
stamp "$work/game/$launcher_name" double.html
if [ "$windows" = 0 ] && [ -f "$bin/virelda-launcher-window.so" ]; then
  cp "$bin/virelda-launcher-window.so" "$work/game/virelda-launcher-window.so"
fi
# The game client: the demo client's Windows build, started through Wine, where Wine and the
# Windows programs (made with mingw-w64) are there; otherwise its Linux build.
client_kind=linux
if [ "$windows" = 1 ]; then
  client_kind=windows-launcher
elif ! command -v wine >/dev/null 2>&1 && ! command -v wine64 >/dev/null 2>&1 &&
   [ ! -x /usr/lib/wine/wine64 ] && [ ! -x /usr/lib/wine/wine ]; then
  client_why="Wine is not installed"
elif [ ! -f "$bin/windows/virelda-demo-client.exe" ] || [ ! -f "$bin/virelda-wine-bridge.exe" ]; then
  client_why="the Windows programs were not built (mingw-w64 is missing)"
else
  client_kind=windows
fi
if [ "$client_kind" = windows-launcher ]; then
  # The start page names the client without an extension, which Windows starts as it is.
  cp "$winbin/virelda-demo-client.exe" "$work/game/virelda-demo-client"
  echo "  game client: the Windows demo client, started by the Windows launcher"
elif [ "$client_kind" = windows ]; then
  cp "$bin/windows/virelda-demo-client.exe" "$work/game/virelda-demo-client"
  cp "$bin/virelda-wine-bridge.exe" "$work/game/virelda-wine-bridge.exe"
  echo "  game client: the Windows demo client, started through Wine"
else
  cp "$bin/virelda-demo-client" "$work/game/virelda-demo-client"
  echo "  game client: the Linux demo client ($client_why)"
fi

# Runs the launcher in the game folder. Its standard output (the final message) goes through a
# pipe, so the pipeline also waits for a launcher that an old one started after replacing
# itself. On a terminal the progress line is redrawn in place; otherwise it goes to the log.
run_launcher() {  # step-name arguments...
  local name=$1 status
  shift
  local args=("$@")
  if [ "$face" = headless ]; then args=(--headless "${args[@]}"); fi
  local run=("./$launcher_name")
  # Under Wine through the tests' wrapper, which starts the program again when Wine itself could
  # not start it (the launcher always prints its final message, which tells the two apart).
  [ "$windows" = 0 ] || run=(bash "$repo/cmake/wine_run.sh" "$wine" "./$launcher_name")
  echo "  \$ ${run[*]} ${args[*]}"
  set +e
  if [ -t 2 ]; then
    (cd "$work/game" && exec "${run[@]}" "${args[@]}") | tee "$work/logs/$name.log"
  else
    (cd "$work/game" && exec "${run[@]}" "${args[@]}" 2>>"$work/logs/$name.progress.log") |
      tee "$work/logs/$name.log"
  fi
  status=${PIPESTATUS[0]}
  set -e
  [ "$status" = 0 ] || fail "the launcher ended with status $status (see $work/logs/$name*.log and $work/game/launcher.log)"
}
stamp_of() {  # the version in a stamp file of the game folder
  python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); print(int.from_bytes(d, "little") if len(d) == 4 else 0)' "$1" 2>/dev/null || echo 0
}

# The window closes by itself after the first two runs; on the third, the single-bar page's
# script presses PLAY once the button shows. The terminal face takes --action LAUNCH instead.
window_quit=()
[ "$face" = window ] && window_quit=(/update.complete.auto_exit:1)

say "1. First install: version 1 into an empty game folder ($face)"
run_launcher step1-install "${window_quit[@]}" /logging.level:2
echo "  game version $(stamp_of "$work/game/data.00A")"

say "2. Update: version 2 changes, adds and removes files"
publish "" 2 "$work/sample/v2"
reload_patchd
run_launcher step2-update "${window_quit[@]}" /logging.level:2
echo "  game version $(stamp_of "$work/game/data.00A")"

say "3. Self-update: version 3 and a new launcher (the single-bar start page), then PLAY"
cp "$launcher_build" "$work/tools-build/$launcher_name"
stamp "$work/tools-build/$launcher_name" single.html
publish _TOOLS 3 "$work/tools-build" --launcher "$launcher_name" --mirror "'http'127.0.0.1:$mirror_port/patch/"
publish "" 3 "$work/sample/v3" --continue
reload_patchd
rm -f "$work/game/demo-client.txt"
launch=(--action LAUNCH)
if [ "$face" = window ]; then
  launch=()
  printf '%s\n' \
    "// Presses PLAY as soon as the launcher shows it (written by scripts/run.sh for its unattended run)." \
    "setInterval(function () {" \
    "  var b = document.getElementById('LAUNCH_BUTTON');" \
    "  if (b && b.getElementsByTagName('a').length) location.href = 'action://LAUNCH/';" \
    "}, 500);" >"$work/www/launcher/auto_launch.js"
fi
run_launcher step3-self-update "${launch[@]}" /update.launcher.auto_restart:1 /logging.level:2
rm -f "$work/www/launcher/auto_launch.js"
# The restarted launcher may still be closing when the pipe ends: wait for its lock.
if [ "$windows" = 0 ]; then
  wait_until flock -n "/tmp/Global\\${app}_LAUNCHER.lock" true || true
fi

grep -q "auto: launch launcher.exe for update." "$work/game/launcher.log" || fail "the launcher did not restart itself"
grep -q "action: start game." "$work/game/launcher.log" || fail "the launcher did not start the game client"
if [ "$client_kind" = windows ]; then
  grep -q "action: start game. through wine: " "$work/game/launcher.log" || fail "the Windows client was not started through Wine"
fi
[ -s "$work/game/demo-client.txt" ] || fail "the game client did not record its start"
cmp -s "$work/game/$launcher_name" "$work/tools-build/$launcher_name" || fail "the launcher was not replaced"
echo "  game version $(stamp_of "$work/game/data.00A"), launcher version $(stamp_of "$work/game/data.00B")"
echo "  the game client was started with: $(sed -n 's/^arg://p' "$work/game/demo-client.txt" | tr '\n' ' ')"

say "Done"
cat <<EOF
  game folder   $work/game   (archive data.000-data.008, Resource/, native files, launcher.log)
  logs          $work/logs   (launcher runs, patch server, mirror, virelda-mkrelease)
  release       $work/release (mirror/ is what the download servers serve, lists/ what virelda-patchd reads)
EOF

if [ "$keep" = 1 ] && [ "$windows" = 1 ]; then
  cat <<EOF

The servers keep running (mirror $mirror/, patch server 127.0.0.1:$patch_port).
The Windows launcher's terminal face, under Wine:
  cd $work/game && $wine ./$launcher_name --headless --action CHECK --yes
Press Ctrl-C to stop the servers.
EOF
  trap 'echo; stop_servers; exit 0' INT TERM
  wait
elif [ "$keep" = 1 ]; then
  cat <<EOF

The servers keep running (mirror $mirror/, patch server 127.0.0.1:$patch_port).
Try the launcher's window by hand (a display is needed; over ssh: xvfb-run or ssh -X):
  cd $work/game && ./virelda-launcher
The terminal face:
  cd $work/game && ./virelda-launcher --headless --action CHECK --yes
The two start pages: $mirror/launcher/double.html and $mirror/launcher/single.html
Press Ctrl-C to stop the servers.
EOF
  trap 'echo; stop_servers; exit 0' INT TERM
  wait
fi
exit 0
