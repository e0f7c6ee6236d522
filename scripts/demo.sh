#!/usr/bin/env bash
# A tour of what is built so far: an operator publishes two versions of a game build, serves
# them with the reference patch server and a plain HTTP mirror, and a launcher's questions are
# answered; then the archive tool packs, verifies and repacks a small archive. The launcher's
# window and controller are not built yet, so the launcher's side is shown as the raw protocol
# lines it sends and receives.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$PWD/build/release/bin"
python=/usr/bin/python3
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }

say "A game build, version 1 and 2"
mkdir -p "$work/build1/data" "$work/build2/data"
printf 'first map\n' >"$work/build1/data/map.bin"
printf "theme\n" >"$work/build1/theme.mp3"
printf 'native v1\n' >"$work/build1/x.dll"
cp -r "$work/build1/." "$work/build2/"
printf 'second map, longer than the first\n' >"$work/build2/data/map.bin"
find "$work/build2" -type f | sed "s|$work/build2/|  |"

say "Publishing with virelda-mkrelease"
mirror_dir="$work/release/mirror"
mkdir -p "$mirror_dir"
port_file="$work/http.port"
"$python" -c '
import http.server, socketserver, sys, functools, os
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = functools.partial(Quiet, directory=sys.argv[1])
with socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler) as s:
    open(sys.argv[2], "w").write(str(s.server_address[1]))
    s.serve_forever()
' "$mirror_dir" "$port_file" &
pids+=($!)
for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.05; done
http_port=$(cat "$port_file")
"$bin/virelda-mkrelease" --app DEMO --version 1 --build "$work/build1" \
  --mirror "'http'127.0.0.1:$http_port/" "$work/release"
"$bin/virelda-mkrelease" --app DEMO --version 2 --build "$work/build2" "$work/release"

say "Serving with virelda-patchd"
"$bin/virelda-patchd" --release "$work/release" --address 127.0.0.1 --port 0 \
  --ports-file "$work/patchd.ports" 2>"$work/patchd.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/patchd.ports" ] && break; sleep 0.05; done
patch_port=$(head -n 1 "$work/patchd.ports")
echo "patch server on 127.0.0.1:$patch_port, mirror on 127.0.0.1:$http_port"

# Sends one request and prints the reply up to its closing empty line, as the launcher reads it.
ask() {
  "$python" - "$patch_port" "$1" <<'PY'
import socket, sys
request = sys.argv[2].encode().decode("unicode_escape").encode("latin-1")
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5) as s:
    s.sendall(request)
    data = b""
    while b"\n\n" not in data:
        piece = s.recv(65536)
        if not piece:
            break
        data += piece
end = data.find(b"\n\n")
sys.stdout.write(data[: end + 2 if end >= 0 else len(data)].decode("latin-1"))
PY
}

say "A launcher at version 1 asks what changed (QUERY DEMO 1)"
ask 'QUERY DEMO 1\n\n'
say "A launcher with nothing installed asks (QUERY DEMO 0)"
ask 'QUERY DEMO 0\n\n'

say "The launcher fetches the changed file from the mirror: /2/data/map.bin"
curl -s "http://127.0.0.1:$http_port/2/data/map.bin" | od -A d -t x1 | head -n 2

say "The headless launcher installs the release into an empty game folder"
mkdir -p "$work/game-launcher" "$mirror_dir/web"
printf '<html><!-- UPDATE_SERVER : 127.0.0.1 --><!-- UPDATE_PORT : %s -->\n<span id=MESSAGE></span><span id=ERROR_MESSAGE></span></html>\n' \
  "$patch_port" >"$mirror_dir/web/launcher.html"
cp "$bin/virelda-launcher" "$work/game-launcher/"
launch() {
  (cd "$work/game-launcher" && ./virelda-launcher --headless /app_name:DEMO \
    "/start_page:http://127.0.0.1:$http_port/web/launcher.html")
}
launch
ls "$work/game-launcher"
say "The next start finds nothing to fetch"
launch

say "The archive tool: pack, list, verify, remove, repack"
mkdir -p "$work/game" "$work/in"
# Enough files that every one of the eight data files holds some: repacking swaps all eight.
for i in $(seq 1 40); do head -c $((i * 5000)) /dev/urandom >"$work/in/part$i.dat"; done
pak() { "$bin/virelda-pak" -C "$work/game" "$@"; }
(cd "$work/in" && pak add part*.dat >/dev/null)
pak list | head -n 6
echo "..."
pak remove part2.dat part4.dat part6.dat part8.dat
pak stats
pak repack
pak verify
pak stats
mkdir -p "$work/out" && pak extract -o "$work/out" part3.dat
cmp "$work/in/part3.dat" "$work/out/part3.dat" && echo "part3.dat extracted byte for byte"

say "Done."
