#!/usr/bin/python3
"""Loopback stand-in for the cloud backend's REST root, for the clock-offset tests.

Binds 127.0.0.1 on a free port, prints "PORT <n>", then for every request prints one JSON line
{"path": ..., "headers": [[name, value], ...]} and answers 401 with:
  --date offset   a Date header of now + --offset seconds (default)
  --date none     no Date header
  --date garbage  a Date header that is no date
and a body of --body-size bytes. Runs until it is killed.
"""
import argparse
import email.utils
import json
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        seen = {"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
        print(json.dumps(seen), flush=True)
        args = self.server.args
        body = b"x" * args.body_size
        self.send_response_only(401)  # send_response would add a Date of its own
        if args.date == "offset":
            self.send_header("Date", email.utils.formatdate(time.time() + args.offset, usegmt=True))
        elif args.date == "garbage":
            self.send_header("Date", "soon, give or take")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up after the head is expected


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--date", choices=["offset", "none", "garbage"], default="offset")
    parser.add_argument("--offset", type=float, default=0.0)
    parser.add_argument("--body-size", type=int, default=16)
    server = Server(("127.0.0.1", 0), Handler)
    server.args = parser.parse_args()
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
