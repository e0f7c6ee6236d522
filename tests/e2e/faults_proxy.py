#!/usr/bin/env python3
"""A fault-injecting proxy for the end-to-end fault tests, on real sockets of 127.0.0.1.

Usage: faults_proxy.py MODE UPSTREAM_PORT PORT_FILE PLAN_FILE STATS_FILE
  MODE http:  sits in front of an HTTP mirror (python http.server). Each GET is forwarded on a
              fresh upstream connection and the whole answer read; then the plan decides what the
              client gets.
  MODE patch: sits in front of virelda-patchd and relays bytes both ways; a request of the
              client (one read of its bytes) decides, through the plan, what happens to the reply
              that follows it.

PLAN_FILE is read again for every request, so the test switches faults (and heals them with
{"fault": "none"}) without restarting anything. It holds one JSON object:
  fault   the fault's name (below); "none" or a missing file forwards everything unchanged
  match   the fault applies only to requests whose bytes (http: the request path) hold this text
  times   http: the fault applies only to the first `times` matching requests after the plan was
          written (a mirror that fails a few times, then heals); missing: to every one
  further parameters per fault: seconds, interval, count, status, location ({upstream},
          {self} and {path} are filled in), limit, from, to

Every request the plan faulted appends one line {"fault": ..., "sent": bytes} to STATS_FILE:
"sent" counts the bytes that reached the client's socket, so an endless reply shows how early
the client stopped reading. Listens on port 0 and writes the bound port to PORT_FILE.
"""
import json
import os
import random
import socket
import struct
import sys
import threading
import time

MODE, UPSTREAM, PORT_FILE, PLAN_FILE, STATS_FILE = (
    sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
STATS_LOCK = threading.Lock()
SELF_PORT = 0
CHUNK = 65536


def load_plan():
    try:
        with open(PLAN_FILE, encoding="utf-8") as f:
            plan = json.load(f)
            stat = os.fstat(f.fileno())
    except (OSError, ValueError):
        return {"fault": "none"}
    if not isinstance(plan, dict):
        return {"fault": "none"}
    # A plan written anew (a new file renamed over the old one) starts its own count.
    plan["_id"] = (stat.st_ino, stat.st_mtime_ns)
    return plan


STRUCK = {}  # plan id -> matching requests faulted so far


def take_strike(plan):
    """True when the plan's fault applies to one more matching request (see `times`)."""
    if "times" not in plan:
        return True
    with STATS_LOCK:
        struck = STRUCK.get(plan["_id"], 0)
        if struck >= plan["times"]:
            return False
        STRUCK[plan["_id"]] = struck + 1
        return True


def record(fault, sent):
    with STATS_LOCK:
        with open(STATS_FILE, "a", encoding="utf-8") as f:
            f.write(json.dumps({"fault": fault, "sent": sent}) + "\n")


def send(conn, data):
    """Sends data; answers the bytes that left (fewer when the client went away)."""
    sent = 0
    try:
        while sent < len(data):
            n = conn.send(data[sent:sent + CHUNK])
            if n <= 0:
                break
            sent += n
    except OSError:
        pass
    return sent


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def hold(conn, seconds):
    """Keeps the connection open and silent for `seconds`, or until the client closes it."""
    end = time.monotonic() + seconds
    conn.settimeout(0.05)
    while time.monotonic() < end:
        try:
            if conn.recv(CHUNK) == b"":
                return
        except socket.timeout:
            pass
        except OSError:
            return


def stream(conn, head, piece, limit):
    """Sends head, then `piece` again and again until the client stops reading or `limit`
    bytes went out. Answers the bytes sent."""
    sent = send(conn, head)
    conn.settimeout(5)
    while sent < limit:
        n = send(conn, piece)
        sent += n
        if n < len(piece):
            break
    return sent


def garbage(seed, size):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(size))


# ---- http mode -------------------------------------------------------------------------------

def read_head(conn, buffer):
    while b"\r\n\r\n" not in buffer:
        data = conn.recv(CHUNK)
        if not data:
            return None, b""
        buffer += data
    head, rest = buffer.split(b"\r\n\r\n", 1)
    return head, rest


def fetch_upstream(request):
    up = socket.create_connection(("127.0.0.1", UPSTREAM))
    up.sendall(request)
    data = b""
    while True:
        piece = up.recv(CHUNK)
        if not piece:
            break
        data += piece
    up.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return head, body


def with_length(head, length):
    lines = [l for l in head.split(b"\r\n") if not l.lower().startswith(b"content-length:")]
    lines.append(b"Content-Length: %d" % length)
    return b"\r\n".join(lines) + b"\r\n\r\n"


def http_fault(conn, plan, request, path):
    fault = plan["fault"]
    if fault in ("drop", "reset"):
        # Recorded before the client can see the close, so the stats are there when it looks.
        record(fault, 0)
        conn.close() if fault == "drop" else reset(conn)
        return None
    if fault == "stall":
        record(fault, 0)  # before the hold: the client gives up long before it ends
        hold(conn, plan.get("seconds", 5))
        return None
    if fault == "garbage":
        return send(conn, garbage(path, 4096))
    if fault == "status":
        body = b"<html>refused</html>"
        code = plan.get("status", 404)
        return send(conn, b"HTTP/1.0 %d Refused\r\nContent-Length: %d\r\n\r\n" % (code, len(body)) + body)
    if fault == "redirect":
        location = (plan["location"].replace("{upstream}", str(UPSTREAM)).replace("{self}", str(SELF_PORT))
                    .replace("{path}", path))
        return send(conn, b"HTTP/1.0 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" %
                    location.encode("latin-1"))
    limit = plan.get("limit", 512 << 20)
    if fault == "oversized":
        head = b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % (limit * 4)
        return stream(conn, head, b"\x5a" * CHUNK, limit)
    if fault == "endless":
        head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        return stream(conn, head, b"%x\r\n" % CHUNK + b"\x5a" * CHUNK + b"\r\n", limit)

    head, body = fetch_upstream(request)
    if fault == "truncate":  # announces the whole file, sends half, closes
        return send(conn, with_length(head, len(body)) + body[:len(body) // 2])
    if fault == "short":  # a consistent answer that is simply too short
        return send(conn, with_length(head, len(body) // 2) + body[:len(body) // 2])
    if fault == "extra":  # more than the file, announced as such
        extra = plan.get("count", 16)
        return send(conn, with_length(head, len(body) + extra) + body + b"\x00" * extra)
    if fault == "corrupt":
        damaged = bytearray(body)
        damaged[len(damaged) // 2] ^= 0x01
        return send(conn, with_length(head, len(body)) + bytes(damaged))
    if fault == "stall_body":  # half the body, then silence
        record(fault, send(conn, with_length(head, len(body)) + body[:len(body) // 2]))
        hold(conn, plan.get("seconds", 5))
        return None
    if fault == "drip":  # the first `count` bytes one at a time, then the rest
        answer = with_length(head, len(body)) + body
        count = plan.get("count", 3)
        sent = 0
        for i in range(min(count, len(answer))):
            sent += send(conn, answer[i:i + 1])
            time.sleep(plan.get("interval", 1.0))
        return sent + send(conn, answer[count:])
    raise ValueError("unknown fault " + fault)


def serve_http(conn):
    buffer = b""
    try:
        while True:
            head, buffer = read_head(conn, buffer)
            if head is None:
                return
            request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = request_line.split()
            path = parts[1] if len(parts) > 1 else "/"
            plan = load_plan()
            fault = plan.get("fault", "none")
            if fault != "none" and plan.get("match", "") in path and take_strike(plan):
                sent = http_fault(conn, plan, head + b"\r\n\r\n", path)
                if sent is not None:
                    record(fault, sent)
                return
            # Healthy: the mirror's answer unchanged (it closes after each answer).
            up_head, body = fetch_upstream(head + b"\r\n\r\n")
            send(conn, up_head + b"\r\n\r\n" + body)
            return
    except OSError:
        return
    finally:
        try:
            conn.close()
        except OSError:
            pass


# ---- patch mode ------------------------------------------------------------------------------

def read_reply(up):
    """Reads one reply of the patch server: a text reply up to its closing empty line."""
    data = b""
    while b"\n\n" not in data:
        piece = up.recv(CHUNK)
        if not piece:
            break
        data += piece
    return data


def serve_patch(conn):
    up = socket.create_connection(("127.0.0.1", UPSTREAM))
    sent = 0
    fault = "none"
    try:
        while True:
            request = conn.recv(CHUNK)
            if not request:
                return
            plan = load_plan()
            fault = plan.get("fault", "none")
            if fault == "none" or plan.get("match", "").encode("latin-1") not in request:
                fault = "none"
                up.sendall(request)
                if request.startswith(b"check_list"):
                    # Binary reply: relay whatever comes within a short quiet time.
                    up.settimeout(0.5)
                    try:
                        while True:
                            piece = up.recv(CHUNK)
                            if not piece:
                                return
                            send(conn, piece)
                    except socket.timeout:
                        pass
                    up.settimeout(None)
                else:
                    send(conn, read_reply(up))
                continue
            if fault in ("drop", "reset"):
                record(fault, 0)
                conn.close() if fault == "drop" else reset(conn)
                fault = "none"
                return
            if fault == "stall":
                record(fault, 0)  # before the hold: the client gives up long before it ends
                fault = "none"
                hold(conn, plan.get("seconds", 5))
                return
            if fault == "garbage":
                sent = send(conn, garbage(request, 4096))
                return
            if fault == "endless":  # bytes without the closing empty line, on and on
                sent = stream(conn, b"", b"x" * CHUNK, plan.get("limit", 512 << 20))
                return
            if fault == "oversized":  # a check list that announces a chunk of 2 GiB
                version = int(request.split()[2]) if len(request.split()) > 2 else 0
                sent = stream(conn, struct.pack("<ii", version, 0x7FFFFFFF), b"y" * CHUNK,
                              plan.get("limit", 512 << 20))
                return
            up.sendall(request)
            reply = read_reply(up)
            if fault == "truncate":
                sent = send(conn, reply[:len(reply) // 2])
                return
            if fault == "rewrite":
                old, new = plan["from"].encode("latin-1"), plan["to"].encode("latin-1")
                if old not in reply:
                    fault = "rewrite-missed"
                sent += send(conn, reply.replace(old, new, 1))
                record(fault, sent)
                fault, sent = "none", 0
                continue
            if fault == "drip":
                count = plan.get("count", 3)
                for i in range(min(count, len(reply))):
                    sent += send(conn, reply[i:i + 1])
                    time.sleep(plan.get("interval", 1.0))
                sent += send(conn, reply[count:])
                record(fault, sent)
                fault, sent = "none", 0
                continue
            raise ValueError("unknown fault " + fault)
    except OSError:
        return
    finally:
        if fault != "none":
            record(fault, sent)
        for s in (conn, up):
            try:
                s.close()
            except OSError:
                pass


def main():
    global SELF_PORT
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    SELF_PORT = server.getsockname()[1]
    with open(PORT_FILE + ".tmp", "w", encoding="ascii") as f:
        f.write("%d\n" % server.getsockname()[1])
    os.rename(PORT_FILE + ".tmp", PORT_FILE)
    handler = serve_http if MODE == "http" else serve_patch
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
