#!/usr/bin/python3
"""Loopback HTTP(S) server for the HTTP client tests.

Binds 127.0.0.1 on a free port, prints "PORT <n>" on standard output and serves until its
standard input reaches end of file (so it also ends when the test process dies).

Routes (any method):
  /echo                 200, JSON of what arrived: method, path, headers in order, body as hex;
                        the response carries "X-Multi: one" and "X-Multi: two"
  /status?code=N        status N with body "status N"
  /body?size=N          exactly N bytes of "x"
  /redirect?to=PATH     302 to PATH with body "moved"
  /loop                 302 to itself
  /stream?id=X&length=N&chunk=C&pause=S
                        C-byte chunks every S seconds; Content-Length N when given, otherwise
                        chunked and endless; bytes written are counted under X
  /sent?id=X            JSON {"sent": bytes written for X, "finished": whether that stream ended}
  /stall?head=1         never answers; with head=1 sends the head and 2 of 10 body bytes first

An edge inference box under /box/<mode>/infer; every request under /box/ is recorded:
  json  200 {}            null  200 null              echo  200 the request body as it came
  pass  200 a passing verdict                          fail  200 {"verdict": "fail"}
  text  200 a body that is not JSON                    empty 200 with no body
  sNNN  status NNN with a JSON body                    gbk   200 JSON in GBK, charset=gbk
  huge  200 with 17 MiB of JSON                       badgbk 200 bytes that are not GBK, charset=gbk
  held  200 {} only once /release has been called  objects 200 with 12 MiB of [{},{},...]
/box/seen lists the recorded requests (method, path, content_type, body as text, answered).
"""
import argparse
import json
import os
import re
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

streams = {}
streams_lock = threading.Lock()

box_seen = []
box_lock = threading.Lock()
box_release = threading.Event()
BOX_PATH = re.compile(r"^/box/([a-z0-9]+)/infer$")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.route
        raise AttributeError(name)

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = url.path
        if path == "/echo":
            seen = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_hex": body.hex(),
            }
            self.reply(
                200,
                json.dumps(seen).encode(),
                [("Content-Type", "application/json"), ("X-Multi", "one"), ("X-Multi", "two")],
            )
        elif path == "/status":
            code = int(query["code"])
            self.reply(code, f"status {code}".encode())
        elif path == "/body":
            self.reply(200, b"x" * int(query["size"]))
        elif path == "/redirect":
            self.reply(302, b"moved", [("Location", query["to"])])
        elif path == "/loop":
            self.reply(302, b"again", [("Location", "/loop")])
        elif path == "/stream":
            self.stream(query)
        elif path == "/sent":
            with streams_lock:
                sent, finished = streams.get(query["id"], (0, False))
            self.reply(
                200, json.dumps({"sent": sent, "finished": finished}).encode(), [("Content-Type", "application/json")]
            )
        elif path.startswith("/box/") and path != "/box/seen":
            self.box(path, body)
        elif path == "/box/seen":
            with box_lock:
                seen = list(box_seen)
            self.reply(200, json.dumps(seen).encode(), [("Content-Type", "application/json")])
        elif path == "/release":
            box_release.set()
            self.reply(200, b"released")
        elif path == "/stall":
            if query.get("head") == "1":
                self.send_response(200)
                self.send_header("Content-Length", "10")
                self.end_headers()
                self.wfile.write(b"ab")
                self.wfile.flush()
            while True:
                time.sleep(1)
        else:
            self.reply(404, b"no such route")

    def box(self, path, body):
        entry = {
            "method": self.command,
            "path": path,
            "content_type": self.headers.get("Content-Type"),
            "body": body.decode("utf-8", "replace"),
            "answered": False,
        }
        with box_lock:
            box_seen.append(entry)
        match = BOX_PATH.match(path)
        mode = match.group(1) if match else None
        as_json = [("Content-Type", "application/json")]
        verdicts = {
            "json": b"{}",
            "null": b"null",
            "pass": json.dumps(
                {"verdict": "pass", "confidence": 0.9, "detail": "two items seen", "simulation": False}
            ).encode(),
            "fail": b'{"verdict": "fail"}',
        }
        try:
            if mode in verdicts:
                self.reply(200, verdicts[mode], as_json)
            elif mode == "echo":
                self.reply(200, body, as_json)
            elif mode == "text":
                self.reply(200, b"box is warming up", [("Content-Type", "text/plain")])
            elif mode == "empty":
                self.reply(200, b"", as_json)
            elif mode and re.fullmatch(r"s[0-9]{3}", mode):
                self.reply(int(mode[1:]), b'{"error": "box says no"}', as_json)
            elif mode == "gbk":
                document = json.dumps({"verdict": "pass", "detail": "两件货物，封口完好"}, ensure_ascii=False)
                self.reply(200, document.encode("gbk"), [("Content-Type", "application/json; charset=GBK")])
            elif mode == "badgbk":
                self.reply(200, b'{"detail": "\xff\x30"}', [("Content-Type", "application/json; charset=gbk")])
            elif mode == "huge":
                filler = b"x" * (17 * 1024 * 1024)
                self.reply(200, b'{"filler": "' + filler + b'"}', as_json)
            elif mode == "objects":
                count = 4 * 1024 * 1024
                self.reply(200, b"[" + b"{}," * (count - 1) + b"{}]", as_json)
            elif mode == "held":
                box_release.wait()
                self.reply(200, b"{}", as_json)
            else:
                self.reply(404, b"no such route")
        except OSError:
            self.close_connection = True  # the client gave up first
        finally:
            with box_lock:
                entry["answered"] = True

    def stream(self, query):
        key = query["id"]
        chunk = b"z" * int(query.get("chunk", "65536"))
        pause = float(query.get("pause", "0.01"))
        total = int(query["length"]) if "length" in query else None
        with streams_lock:
            streams[key] = (0, False)
        sent = 0
        try:
            self.send_response(200)
            if total is None:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(total))
            self.end_headers()
            while total is None or sent < total:
                piece = chunk if total is None else chunk[: total - sent]
                if total is None:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                else:
                    self.wfile.write(piece)
                self.wfile.flush()
                sent += len(piece)
                with streams_lock:
                    streams[key] = (sent, False)
                time.sleep(pause)
        except OSError:
            self.close_connection = True
        finally:
            with streams_lock:
                streams[key] = (sent, True)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are what several tests provoke


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        # Handshakes run in the connection's thread, so one bad client cannot block the others.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
