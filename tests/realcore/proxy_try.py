"""Tries the client's health port the ways another local program could, printing one JSON list of
the status lines it got back (empty text when nothing came):
    proxy_try.py PORT FAR_ADDRESS TAG [USER:PASSWORD]
A plain proxied GET of /TAG-plain, a CONNECT to the far side followed by GET /TAG-connect, and a
POST whose body is another proxy request (/TAG-hidden)."""

import base64
import json
import socket
import sys

port, far, tag = int(sys.argv[1]), sys.argv[2], sys.argv[3]
auth = ""
if len(sys.argv) > 4:
    auth = "Proxy-Authorization: Basic " + base64.b64encode(sys.argv[4].encode()).decode() + "\r\n"


def exchange(*messages):
    with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
        replies = []
        for message in messages:
            s.sendall(message.encode())
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            replies.append(data.decode(errors="replace").split("\r\n", 1)[0])
            if not data.startswith(b"HTTP/1.1 200 "):
                break  # refused: what follows would only read the rest of the refusal
        return replies


hidden = f"GET http://{far}/{tag}-hidden HTTP/1.1\r\nHost: {far}\r\n\r\n"
results = [
    exchange(f"GET http://{far}/{tag}-plain HTTP/1.1\r\nHost: {far}\r\n{auth}Connection: close\r\n\r\n"),
    exchange(f"CONNECT {far}:80 HTTP/1.1\r\nHost: {far}:80\r\n{auth}\r\n",
             f"GET /{tag}-connect HTTP/1.1\r\nHost: {far}\r\nConnection: close\r\n\r\n"),
    exchange(f"POST http://{far}/{tag}-post HTTP/1.1\r\nHost: {far}\r\n{auth}Content-Length: {len(hidden)}\r\n\r\n"
             + hidden),
]
print(json.dumps(results))
