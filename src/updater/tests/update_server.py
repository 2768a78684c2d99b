#!/usr/bin/env python3
"""An update server for tests: HTTPS on a loopback port of its own (printed on the first line),
serving the files of --root.

  /files/NAME              200 with a Content-Length
  /unsized/NAME            200 without a Content-Length, the body ended by closing
  /stall/NAME              a Content-Length, half of the bytes, then nothing
  /redirect/N/PATH         302 to /redirect/N-1/PATH, and /redirect/0/PATH to /PATH
  /to-http/PATH            302 to http://127.0.0.1:PORT/PATH
  /status/N                status N with a short body
Each request's line is appended to --record.
"""

import argparse
import http.server
import os
import ssl
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--record", required=True)
parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), required=True)
args = parser.parse_args()
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *unused):
        pass

    def send_bytes(self, status, body, length=True, extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def file(self, name):
        with open(os.path.join(args.root, os.path.basename(name)), "rb") as f:
            return f.read()

    def do_GET(self):
        with lock, open(args.record, "a", encoding="utf-8") as out:
            out.write(self.requestline + "\n")
        path = self.path
        try:
            if path.startswith("/files/"):
                self.send_bytes(200, self.file(path[7:]))
            elif path.startswith("/unsized/"):
                self.send_bytes(200, self.file(path[9:]), length=False)
            elif path.startswith("/stall/"):
                body = self.file(path[7:])
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                time.sleep(3600)
            elif path.startswith("/redirect/"):
                count, rest = path[10:].split("/", 1)
                n = int(count)
                target = "/" + rest if n == 0 else "/redirect/%d/%s" % (n - 1, rest)
                self.send_bytes(302, b"moved", extra=[("Location", target)])
            elif path.startswith("/to-http/"):
                port = self.server.server_address[1]
                target = "http://127.0.0.1:%d/%s" % (port, path[9:])
                self.send_bytes(302, b"moved", extra=[("Location", target)])
            elif path.startswith("/status/"):
                self.send_bytes(int(path[8:]), b"no")
            else:
                self.send_bytes(404, b"not found")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        except FileNotFoundError:
            self.send_bytes(404, b"not found")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.tls[0], args.tls[1])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
