#!/usr/bin/python3
"""The version service and the release host of the updater tests, over HTTPS on 127.0.0.1 only.

Answers come from the routes file, read anew for every request: an object keyed by "METHOD /path"
whose values may hold "status", "body", "file" (the body is that file's bytes), "headers", "location"
(a redirect), "size" (that many bytes of body), "stall_after" (send that many bytes of a longer
body, then nothing) and "silent" (never answer).
GET /hop/N redirects to /hop/N-1, and /hop/0 to the route "GET /hop/0". Every request is appended to
the request log as one JSON line.
"""
import argparse
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

sys.dont_write_bytecode = True  # imported from the source tree: leave no cache there
from loopback_http import LoopbackHTTPServer  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--routes", required=True)
parser.add_argument("--log", required=True)
args = parser.parse_args()
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *unused):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        seen = {"method": self.command, "path": self.path, "host": self.headers.get("Host", ""), "body": body}
        with log_lock, open(args.log, "a") as log:
            log.write(json.dumps(seen) + "\n")
        try:
            with open(args.routes) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        key = self.command + " " + self.path
        route = routes.get(key)
        if self.path.startswith("/hop/") and self.path != "/hop/0":
            route = {"status": 302, "location": "/hop/" + str(int(self.path.split("/")[2]) - 1)}
        if route is None:
            route = {"status": 404, "body": "no route " + key}
        if route.get("silent"):
            time.sleep(3600)
            return
        status = route.get("status", 200)
        if "file" in route:
            with open(route["file"], "rb") as f:
                payload = f.read()
        else:
            payload = route.get("body", "").encode()
        total = route.get("size", len(payload))
        if "stall_after" in route:
            total = route["stall_after"] * 1000 + 1
        self.send_response(status)
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if "location" in route:
            self.send_header("Location", route["location"])
        self.send_header("Content-Length", str(total))
        self.end_headers()
        if self.command == "HEAD":
            return
        if "stall_after" in route:
            self.wfile.write(b"s" * route["stall_after"])
            self.wfile.flush()
            time.sleep(3600)
            return
        if "size" in route:
            chunk = b"k" * 65536
            left = total
            while left > 0:
                self.wfile.write(chunk[:min(left, len(chunk))])
                left -= min(left, len(chunk))
            return
        self.wfile.write(payload)

    do_GET = do_POST = do_HEAD = handle_any


server = LoopbackHTTPServer(("127.0.0.1", args.port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
sys.stdout.write("listening\n")
sys.stdout.flush()
server.serve_forever()
