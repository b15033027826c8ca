#!/usr/bin/python3
"""A small HTTP(S) server for the HTTP client tests, on 127.0.0.1 only.

Every request is appended to the request log as one JSON line. Paths:
  /status/N        answers status N
  /zstd            the bytes of --zstd-file with "Content-Encoding: zstd"
  /bad-encoding    junk declared as zstd
  /loop            redirects to itself
  /redirect/N?to=U answers status N with "Location: U"
  /chain/N         redirects to /chain/N-1; /chain/0 answers 200
  /endless         a chunked body that never ends
  /gzip-bomb?mib=N N MiB of zeros, gzip-compressed, with "Content-Encoding: gzip"
  /silent          reads the request and never answers
  anything else    200 with the request (method, path, headers, body) as JSON
"""
import argparse
import gzip
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

sys.dont_write_bytecode = True  # imported from the source tree: leave no cache there
from loopback_http import LoopbackHTTPServer  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--log", required=True)
parser.add_argument("--zstd-file")
args = parser.parse_args()
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # the head and the body go out as separate writes

    def log_message(self, *unused):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        seen = {"method": self.command, "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        with log_lock, open(args.log, "a") as log:
            log.write(json.dumps(seen) + "\n")
        if self.path == "/silent":
            time.sleep(3600)
            return
        if self.path == "/endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"%x\r\n%s\r\n" % (65536, b"e" * 65536)
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                return
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        status, headers, payload = 200, {"Content-Type": "application/json"}, json.dumps(seen).encode()
        if url.path.startswith("/redirect/"):
            status, headers, payload = int(url.path.split("/")[2]), {"Location": query["to"][0]}, b""
        elif url.path.startswith("/chain/"):
            left = int(url.path.split("/")[2])
            if left > 0:
                status, headers, payload = 302, {"Location": "/chain/%d" % (left - 1)}, b""
        elif url.path == "/gzip-bomb":
            headers = {"Content-Encoding": "gzip"}
            payload = gzip.compress(bytes(int(query["mib"][0]) << 20), 9)
        elif self.path.startswith("/status/"):
            status, payload = int(self.path.split("/")[2]), ("status " + self.path.split("/")[2]).encode()
        elif self.path == "/zstd":
            headers = {"Content-Encoding": "zstd"}
            payload = open(args.zstd_file, "rb").read()
        elif self.path == "/bad-encoding":
            headers = {"Content-Encoding": "zstd"}
            payload = b"this is not zstd at all"
        elif self.path == "/loop":
            status, headers, payload = 302, {"Location": "/loop"}, b""
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_HEAD = do_PUT = handle_any


server = LoopbackHTTPServer(("127.0.0.1", args.port), Handler)
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
sys.stdout.write("listening\n")
sys.stdout.flush()
server.serve_forever()
