"""The download relay: a WebSocket at /relay?token=… joining the hub with a scripted viewer.

Each token is set through the control API together with its viewer script; a connection with an
unknown or missing token is upgraded and then closed with 4401. Every frame the hub sends is logged
(text verbatim, binary as its length); the binary bytes of a connection go to a file in the state
folder and into a running SHA-256.
"""
from __future__ import annotations

import asyncio
import base64
import hashlib
import json
import os

from .http1 import OP_BINARY, OP_TEXT, WebSocketClosed

STEP_KEYS = {
    "send_text",
    "send_json",
    "send_binary",
    "ping",
    "close",
    "drop",
    "wait_ms",
    "wait_for",
    "wait_bytes",
    "wait_release",
    "pause_reading",
    "resume_reading",
    "read_pause_ms",
}


def parse_script(script):
    if not isinstance(script, list):
        raise ValueError("script must be a list of steps")
    for step in script:
        plain = isinstance(step, dict) and len(step) == 1 and next(iter(step)) in STEP_KEYS
        close = isinstance(step, dict) and "close" in step and set(step) <= {"close", "reason"}
        if not (plain or close):
            raise ValueError("a step is one of: " + ", ".join(sorted(STEP_KEYS)))
        key = "close" if "close" in step else next(iter(step))
        value = step[key]
        if key == "send_text" and not isinstance(value, str):
            raise ValueError("send_text takes a string")
        if key == "send_binary" and not isinstance(value, str):
            raise ValueError("send_binary takes base64 text")
        if key in ("wait_ms", "wait_bytes", "read_pause_ms") and (not isinstance(value, int) or value < 0):
            raise ValueError(key + " takes a non-negative integer")
        if key == "wait_for" and not isinstance(value, str):
            raise ValueError("wait_for takes a frame type")
        if key == "close" and value is not None and not isinstance(value, int):
            raise ValueError("close takes a code or null")
    return script


class RelayConn:
    def __init__(self, relay, conn_id, token, ws, tls):
        self.relay = relay
        self.id = conn_id
        self.token = token
        self.ws = ws
        self.tls = tls
        self.path = os.path.join(relay.state_dir, "relay-%s.bin" % conn_id)
        self.sha = hashlib.sha256()
        self.bytes = 0
        self.frames = []  # types of received text frames, in order
        self.closed = None  # {"code", "by"} once ended
        self.server_closed = False
        self.changed = asyncio.Condition()
        self.reading = asyncio.Event()
        self.reading.set()
        self.read_pause = 0.0  # seconds after each received frame (a slow viewer)

    def describe(self):
        return {
            "conn": self.id,
            "token": self.token,
            "tls": self.tls,
            "bytes": self.bytes,
            "sha256": self.sha.hexdigest(),
            "path": self.path,
            "closed": self.closed,
        }

    async def _notify(self):
        async with self.changed:
            self.changed.notify_all()

    async def read_loop(self):
        log = self.relay.log
        with open(self.path, "wb") as out:
            while True:
                await self.reading.wait()
                try:
                    op, data = await self.ws.recv()
                except WebSocketClosed as exc:
                    self.closed = {"code": exc.code, "by": "server" if self.server_closed else "client"}
                    break
                except (ConnectionError, OSError, asyncio.IncompleteReadError):
                    self.closed = {"code": None, "by": "drop"}
                    break
                if op == OP_TEXT:
                    text = data.decode("utf-8", errors="replace")
                    try:
                        frame = json.loads(text)
                    except ValueError:
                        frame = None
                    kind = frame.get("type") if isinstance(frame, dict) else None
                    self.frames.append(kind)
                    log.add(
                        {
                            "kind": "relay",
                            "conn": self.id,
                            "token": self.token,
                            "direction": "in",
                            "opcode": "text",
                            "text": text,
                            "type": kind,
                        }
                    )
                elif op == OP_BINARY:
                    out.write(data)
                    out.flush()
                    self.sha.update(data)
                    self.bytes += len(data)
                    log.add(
                        {
                            "kind": "relay",
                            "conn": self.id,
                            "token": self.token,
                            "direction": "in",
                            "opcode": "binary",
                            "length": len(data),
                            "total": self.bytes,
                        }
                    )
                await self._notify()
                if self.read_pause > 0:
                    await asyncio.sleep(self.read_pause)
        log.add({"kind": "relay_close", "conn": self.id, "token": self.token, **self.closed})
        await self._notify()

    async def wait(self, predicate):
        async with self.changed:
            await self.changed.wait_for(lambda: predicate() or self.closed is not None)

    async def run_script(self, script):
        log = self.relay.log
        for step in script:
            key = "close" if "close" in step else next(iter(step))
            value = step[key]
            if self.closed is not None and key not in ("wait_ms", "wait_release"):
                return
            if key == "send_text":
                await self.ws.send_text(value)
            elif key == "send_json":
                await self.ws.send_text(json.dumps(value, separators=(",", ":")))
            elif key == "send_binary":
                await self.ws.send_binary(base64.b64decode(value))
            elif key == "ping":
                await self.ws.send_ping((value or "").encode())
            elif key == "close":
                self.server_closed = True
                await self.ws.send_close(value, step.get("reason", ""))
            elif key == "drop":
                self.ws.abort()
                return
            elif key == "wait_ms":
                await asyncio.sleep(value / 1000.0)
            elif key == "wait_for":
                await self.wait(lambda: value in self.frames)
            elif key == "wait_bytes":
                await self.wait(lambda: self.bytes >= value)
            elif key == "wait_release":
                await self.relay.released(self.token)
            elif key == "pause_reading":
                self.reading.clear()
            elif key == "resume_reading":
                self.reading.set()
            elif key == "read_pause_ms":
                self.read_pause = value / 1000.0
            log.add({"kind": "relay_step", "conn": self.id, "token": self.token, "step": key})


class Relay:
    def __init__(self, log, state_dir):
        self.log = log
        self.state_dir = state_dir
        self.scripts = {}
        self.conns = []
        self.releases = {}
        self._ids = 0

    def reset(self):
        for conn in self.conns:
            conn.ws.abort()
        self.scripts = {}
        self.conns = []
        for event in self.releases.values():
            event.set()
        self.releases = {}

    def set_token(self, token, script):
        if not isinstance(token, str) or not token:
            raise ValueError("token must be a non-empty string")
        self.scripts[token] = parse_script(script)

    def release(self, token):
        self.releases.setdefault(token, asyncio.Event()).set()
        self.releases[token] = asyncio.Event()

    async def released(self, token):
        await self.releases.setdefault(token, asyncio.Event()).wait()

    async def serve(self, ws, token, meta):
        self._ids += 1
        conn = RelayConn(self, "relay-%d" % self._ids, token, ws, meta["tls"])
        self.log.add(
            {"kind": "relay_open", "conn": conn.id, "token": token, "tls": meta["tls"], "known": token in self.scripts}
        )
        if token not in self.scripts:
            try:
                await ws.send_close(4401, "unauthorized")
                await asyncio.wait_for(ws.recv(), 10)
            except (WebSocketClosed, ConnectionError, OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
                pass
            ws.abort()
            self.log.add({"kind": "relay_close", "conn": conn.id, "token": token, "code": 4401, "by": "server"})
            return
        self.conns.append(conn)
        reader = asyncio.ensure_future(conn.read_loop())
        try:
            await conn.run_script(self.scripts[token])
            await reader
        except (ConnectionError, OSError):
            await reader
        finally:
            reader.cancel()
            ws.abort()
