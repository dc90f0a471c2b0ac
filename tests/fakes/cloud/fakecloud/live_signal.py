"""The hub API's live signalling channel: a per-session store of the viewer's signals.

The viewer's side (the test, through the control API) stores signals and the session's cloud
status; the hub polls them with GET and posts its own signals (the answer) with POST.
"""
from __future__ import annotations

import json

from .pgrest import PgError, parse_params

LIVE_SIGNAL_PATH = "/api/wms/lumetra/sessions/live/signal"


class LiveSession:
    def __init__(self):
        self.signals = []  # {"seq", "kind", "payload"} in push order
        self.status = None
        self.posted = []  # bodies of the hub's posts, as received

    def describe(self):
        return {"signals": self.signals, "session_status": self.status, "posted": self.posted}


def _is_seq(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


class LiveSignals:
    def __init__(self, anon_key):
        self.anon_key = anon_key
        self.sessions = {}

    def reset(self):
        self.sessions = {}

    def session(self, session_id):
        return self.sessions.setdefault(session_id, LiveSession())

    def push(self, session_id, signal):
        """Stores a viewer signal; without `seq` it gets the next one (1 for the first)."""
        if (
            not isinstance(signal, dict)
            or not isinstance(signal.get("kind"), str)
            or set(signal) - {"seq", "kind", "payload"}
        ):
            raise ValueError("a signal is an object with kind (text), payload and optional seq")
        session = self.session(session_id)
        seq = signal.get("seq")
        if seq is None:
            seq = max([s["seq"] for s in session.signals], default=0) + 1
        elif not _is_seq(seq):
            raise ValueError("seq must be a non-negative integer (odd forms: script a fault)")
        session.signals.append({"seq": seq, "kind": signal["kind"], "payload": signal.get("payload")})
        return seq

    def set_status(self, session_id, status):
        if status is not None and not isinstance(status, str):
            raise ValueError("session_status must be a text or null")
        self.session(session_id).status = status

    def _auth_error(self, req):
        auth = req.header("authorization") or ""
        scheme, _, token = auth.partition(" ")
        if scheme.lower() != "bearer" or token != self.anon_key:
            return "Authorization must carry the anon key as a bearer token"
        if not req.header("x-hub-id"):
            return "x-hub-id is missing"
        return None

    async def handle(self, req, resp, entry):
        error = self._auth_error(req)
        if error:
            await resp.send_json(401, {"ok": False, "error": error})
            return
        if req.method == "GET":
            await self._poll(req, resp, entry)
        elif req.method == "POST":
            await self._post(req, resp)
        else:
            await resp.send_json(405, {"ok": False, "error": "method not allowed"}, [("Allow", "GET, POST")])

    async def _poll(self, req, resp, entry):
        try:
            params = parse_params(req.query)
        except PgError as exc:
            if exc.unsupported:
                entry["unsupported"] = exc.message
            await resp.send_json(exc.status, exc.body())
            return
        names = [name for name, _ in params]
        values = dict(params)
        if sorted(names) != ["after", "sessionId"]:
            await resp.send_json(400, {"ok": False, "error": "the query takes sessionId and after, once each"})
            return
        after = values["after"]
        if not after.isascii() or not after.isdigit():
            await resp.send_json(400, {"ok": False, "error": "after must be a non-negative integer"})
            return
        session = self.sessions.get(values["sessionId"])
        if session is None:
            await resp.send_json(404, {"ok": False, "error": "session not found"})
            return
        reply = {"ok": True, "signals": [s for s in session.signals if s["seq"] > int(after)]}
        if session.status is not None:
            reply["session_status"] = session.status
        await resp.send_json(200, reply)

    async def _post(self, req, resp):
        try:
            body = json.loads(req.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            body = None
        if (
            not isinstance(body, dict)
            or not isinstance(body.get("kind"), str)
            or not isinstance(body.get("sessionId"), str)
            or not isinstance(body.get("payload"), dict)
        ):
            await resp.send_json(400, {"ok": False, "error": "the body is {kind, payload, sessionId}"})
            return
        session = self.sessions.get(body["sessionId"])
        if session is None:
            await resp.send_json(404, {"ok": False, "error": "session not found"})
            return
        session.posted.append(body)
        await resp.send_json(200, {"ok": True})
