"""The ordered log of requests and realtime frames, with long-poll waits."""
from __future__ import annotations

import asyncio
import base64
import time

from .routes import template_match

MAX_LOGGED_BODY = 4 * 1024 * 1024


def body_fields(body: bytes):
    fields = {"body_size": len(body)}
    shown = body[:MAX_LOGGED_BODY]
    try:
        fields["body"] = shown.decode("utf-8")
    except UnicodeDecodeError:
        fields["body"] = None
        fields["body_base64"] = base64.b64encode(shown).decode()
    if len(body) > MAX_LOGGED_BODY:
        fields["body_truncated"] = True
    return fields


def entry_matches(entry, match) -> bool:
    for key, want in match.items():
        if key == "path":
            if not isinstance(entry.get("path"), str) or template_match(want, entry["path"]) is None:
                return False
        elif key == "path_prefix":
            if not str(entry.get("path", "")).startswith(want):
                return False
        elif key in ("event", "topic"):
            frame = entry.get("frame")
            if not isinstance(frame, dict) or frame.get(key) != want:
                return False
        elif key == "unsupported":
            if bool(entry.get("unsupported")) != bool(want):
                return False
        elif key == "header":
            headers = entry.get("headers") or []
            for name, value in want.items():
                if not any(k.lower() == name.lower() and v == value for k, v in headers):
                    return False
        elif key == "param":
            params = dict(entry.get("params") or [])
            if any(params.get(k) != v for k, v in want.items()):
                return False
        elif entry.get(key) != want:
            return False
    return True


class Log:
    def __init__(self):
        self.entries = []
        self.seq = 0
        self._waiters = []

    def add(self, entry: dict) -> dict:
        self.seq += 1
        entry["seq"] = self.seq
        entry["time"] = time.time()
        self.entries.append(entry)
        self.changed()
        return entry

    def changed(self):
        waiters, self._waiters = self._waiters, []
        for fut in waiters:
            if not fut.done():
                fut.set_result(None)

    def clear(self):
        self.entries = []

    def select(self, match=None, since=0):
        match = match or {}
        return [e for e in self.entries if e["seq"] > since and entry_matches(e, match)]

    async def wait(self, match, count, timeout, since=0):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            found = self.select(match, since)
            remaining = deadline - loop.time()
            if len(found) >= count or remaining <= 0:
                return len(found) >= count, found
            fut = loop.create_future()
            self._waiters.append(fut)
            try:
                await asyncio.wait_for(fut, remaining)
            except asyncio.TimeoutError:
                pass
