#!/usr/bin/env python3
"""A model provider for tests, on a loopback port of its own (printed on the first line).

Every request is appended to the record file as one JSON line {method, path, headers, body}
before it is answered, so a test that got its answer finds it there. Modes:
  chat, anthropic, gemini, ollama   200 with the content text in that kind's reply shape
  status:N:COUNT                    status N, a body of COUNT characters of mixed widths
  notjson                           200 with a body that is not JSON
  silent                            never answers
  stall                             a head promising 1000 bytes, 10 of them, then nothing
  redirect:URL                      307 to URL
  huge                              200 with a body that never ends
"""

import argparse
import http.server
import json
import ssl
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("mode")
parser.add_argument("--record", required=True)
parser.add_argument("--content", default="")
parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
args = parser.parse_args()
lock = threading.Lock()


def reply_body(mode, content):
    if mode == "chat":
        return {"id": "c1", "choices": [{"index": 0, "message": {"role": "assistant", "content": content}}]}
    if mode == "anthropic":
        return {"content": [{"type": "text", "text": content}], "stop_reason": "end_turn"}
    if mode == "gemini":
        return {"candidates": [{"content": {"role": "model", "parts": [{"text": content}]}}]}
    return {"model": "m", "message": {"role": "assistant", "content": content}, "done": True}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        entry = {"method": self.command, "path": self.path,
                 "headers": [[name, value] for name, value in self.headers.items()],
                 "body": body.decode("utf-8", "replace")}
        with lock, open(args.record, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")
        mode = args.mode
        if mode == "silent":
            time.sleep(3600)
        elif mode == "stall":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789")
            self.wfile.flush()
            time.sleep(3600)
        elif mode == "huge":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")
            piece = b"[" * 65536
            try:
                while True:
                    self.wfile.write(piece)
            except OSError:
                pass
        elif mode.startswith("redirect:"):
            self.answer(307, b"", [("Location", mode[len("redirect:"):])])
        elif mode.startswith("status:"):
            _, code, count = mode.split(":")
            unit = "a\u00e9\u20ac\U0001f600"
            text = (unit * (int(count) // len(unit) + 1))[: int(count)]
            self.answer(int(code), text.encode("utf-8"))
        elif mode == "notjson":
            self.answer(200, b"<html>not json</html>")
        else:
            self.answer(200, json.dumps(reply_body(mode, args.content)).encode("utf-8"))

    def answer(self, code, body, headers=()):
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *unused):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if args.tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.tls[0], args.tls[1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
open(args.record, "a").close()
print(server.server_address[1], flush=True)
server.serve_forever()
