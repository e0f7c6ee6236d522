#!/usr/bin/env python3
"""A scripted patch server for the hostile-server tests: it sends file lines that the reference
server never would (names that leave the game folder, absurd blocks).

Usage: apply_scripted_patch_server.py CASES_JSON PORT_FILE
CASES_JSON is a list; connection i (the last case repeats) answers every request
"QUERY <app> <version>" with case[i]["tools"], case[i]["main"] or case[i]["local"] by the app
name's suffix. Texts are latin-1 so that any byte can be sent. Listens on 127.0.0.1, port 0,
and writes the bound port to PORT_FILE once listening.
"""
import json
import os
import socket
import sys


def serve(conn, case):
    buffer = b""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        buffer += data
        while b"\n\n" in buffer:
            request, buffer = buffer.split(b"\n\n", 1)
            words = request.decode("latin-1").split()
            app = words[1] if len(words) > 1 else ""
            key = "tools" if app.endswith("_TOOLS") else "local" if app.endswith("_LOCAL") else "main"
            conn.sendall(case[key].encode("latin-1"))


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    temp = sys.argv[2] + ".tmp"
    with open(temp, "w", encoding="ascii") as f:
        f.write("%d\n" % server.getsockname()[1])
    os.rename(temp, sys.argv[2])
    index = 0
    while True:
        conn, _ = server.accept()
        with conn:
            serve(conn, cases[min(index, len(cases) - 1)])
        index += 1


if __name__ == "__main__":
    main()
