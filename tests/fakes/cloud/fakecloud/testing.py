"""Starts the fake as its own process and wraps the control API (for Python tests)."""
from __future__ import annotations

import atexit
import http.client
import json
import logging
import os
import select
import signal
import ssl
import subprocess
import tempfile

# Async tests call the control API synchronously on purpose; asyncio's debug mode would call
# every such call a slow callback.
logging.getLogger("asyncio").setLevel(logging.ERROR)

PYTHON = "/usr/bin/python3"
PROGRAM = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fake_cloud.py")


class FakeCloud:
    def __init__(self, *args, state_parent=None, ready_timeout=30.0):
        self._tmp = None
        if state_parent is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="fake-cloud-test-")
            state_parent = self._tmp.name
        self.state_parent = state_parent
        self.proc = subprocess.Popen(
            [PYTHON, PROGRAM, "--state-dir", state_parent, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE
        )
        ready, _, _ = select.select([self.proc.stdout], [], [], ready_timeout)
        line = self.proc.stdout.readline() if ready else b""
        if not line:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("the fake cloud did not print its ready line")
        self.ready = json.loads(line)
        self.service_port = self.ready["service_port"]
        self.control_port = self.ready["control_port"]
        self.untrusted_port = self.ready["untrusted_port"]
        self.ca_file = self.ready["ca_file"]
        self.anon_key = self.ready["anon_key"]
        self.state_dir = self.ready["state_dir"]

    # --- addresses ---

    def url(self, path="", tls=True):
        return "%s://127.0.0.1:%d%s" % ("https" if tls else "http", self.service_port, path)

    def ws_url(self, tls=True, apikey=None, port=None):
        return "%s://127.0.0.1:%d/realtime/v1/websocket?apikey=%s&vsn=1.0.0" % (
            "wss" if tls else "ws",
            port or self.service_port,
            self.anon_key if apikey is None else apikey,
        )

    def ssl_context(self):
        return ssl.create_default_context(cafile=self.ca_file)

    def rest_headers(self, **extra):
        headers = {"apikey": self.anon_key, "Authorization": "Bearer " + self.anon_key}
        headers.update(extra)
        return headers

    # --- control ---

    def control(self, method, path, body=None, expect=(200,)):
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=90)
        try:
            data = None if body is None else json.dumps(body).encode()
            conn.request(method, path, body=data, headers={"Content-Type": "application/json"} if data else {})
            resp = conn.getresponse()
            status, obj = resp.status, json.loads(resp.read() or b"null")
        finally:
            conn.close()
        if expect and status not in expect:
            raise AssertionError("control %s %s: %d %s" % (method, path, status, obj))
        return obj

    def reset(self):
        self.control("POST", "/control/reset")

    def put_table(self, schema):
        self.control("PUT", "/control/tables/" + schema["table"], schema)

    def insert(self, table, rows):
        return self.control("POST", "/control/tables/%s/rows" % table, rows)["rows"]

    def rows(self, table):
        return self.control("GET", "/control/tables/%s/rows" % table)["rows"]

    def route(self, obj):
        return self.control("POST", "/control/routes", obj)["id"]

    def fault(self, obj):
        return self.control("POST", "/control/faults", obj)["id"]

    def log(self, match=None, since=0):
        return self.control("POST", "/control/log/query", {"match": match or {}, "since": since})["entries"]

    def wait(self, match, count=1, timeout_ms=10000, since=0):
        return self.control(
            "POST", "/control/log/wait", {"match": match, "count": count, "timeout_ms": timeout_ms, "since": since}
        )["entries"]

    # --- lifetime ---

    def stop(self, how="stdin", timeout=15):
        if self.proc.poll() is None:
            if how == "stdin":
                self.proc.stdin.close()
            else:
                self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            if not stream.closed:
                stream.close()
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None
        return self.proc.returncode


_shared = None


def shared_fake() -> FakeCloud:
    """One fake for a whole test run; tests reset it before use."""
    global _shared
    if _shared is None:
        _shared = FakeCloud()
        atexit.register(_shared.stop)
    return _shared
