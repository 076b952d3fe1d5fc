"""The lab's far side: the sites a client reaches. 204 for the probe path whatever the host, the
caller's address as JSON for the IP lookup, a JSON echo of caller and path for anything else, and a
log of every call (one JSON line each).
    far.py ADDRESS LOG"""

import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

address, log_path = sys.argv[1], sys.argv[2]
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        caller = self.client_address[0]
        path = self.path.split("?", 1)[0]
        with log_lock, open(log_path, "a") as log:
            log.write(json.dumps({"caller": caller, "host": self.headers.get("Host", ""), "path": path,
                                  "t": time.time()}) + "\n")
        if path == "/generate_204":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = json.dumps({"ip": caller} if path == "/ip" else {"caller": caller, "path": path}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


ThreadingHTTPServer.daemon_threads = True
if ":" in address:
    ThreadingHTTPServer.address_family = socket.AF_INET6
ThreadingHTTPServer((address, 80), Handler).serve_forever()
