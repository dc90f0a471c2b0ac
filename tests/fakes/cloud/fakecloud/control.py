"""The control API: tests script the fake and read what it saw."""
from __future__ import annotations

import base64
import json
import re
from urllib.parse import unquote

from .http1 import Responder
from .pgrest import PgError, Table
from .realtime import Script
from .service import parse_bucket

MAX_WAIT_SECONDS = 60.0


class ControlError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def _need(body, kind, what):
    if not isinstance(body, kind):
        raise ValueError("%s must be %s" % (what, "an object" if kind is dict else "a list"))
    return body


class Control:
    def __init__(self, service):
        self.s = service
        self.routes = [
            ("GET", r"/control/health", self.health),
            ("POST", r"/control/reset", self.reset),
            ("GET", r"/control/clock", self.get_clock),
            ("PUT", r"/control/clock", self.set_clock),
            ("GET", r"/control/tables", self.list_tables),
            ("PUT", r"/control/tables/(?P<table>[^/]+)", self.put_table),
            ("DELETE", r"/control/tables/(?P<table>[^/]+)", self.delete_table),
            ("GET", r"/control/tables/(?P<table>[^/]+)/rows", self.get_rows),
            ("POST", r"/control/tables/(?P<table>[^/]+)/rows", self.insert_rows),
            ("PATCH", r"/control/tables/(?P<table>[^/]+)/rows", self.update_rows),
            ("DELETE", r"/control/tables/(?P<table>[^/]+)/rows", self.delete_rows),
            ("PUT", r"/control/buckets/(?P<bucket>[^/]+)", self.put_bucket),
            ("DELETE", r"/control/buckets/(?P<bucket>[^/]+)", self.delete_bucket),
            ("GET", r"/control/storage", self.list_objects),
            ("GET", r"/control/storage/(?P<bucket>[^/]+)/(?P<name>.+)", self.get_object),
            ("GET", r"/control/routes", self.list_routes),
            ("POST", r"/control/routes", self.add_route),
            ("DELETE", r"/control/routes", self.clear_routes),
            ("DELETE", r"/control/routes/(?P<id>[^/]+)", self.delete_route),
            ("GET", r"/control/faults", self.list_faults),
            ("POST", r"/control/faults", self.add_fault),
            ("DELETE", r"/control/faults", self.clear_faults),
            ("DELETE", r"/control/faults/(?P<id>[^/]+)", self.delete_fault),
            ("POST", r"/control/stalls/release", self.release_stalls),
            ("PUT", r"/control/realtime/script", self.realtime_script),
            ("GET", r"/control/realtime/connections", self.realtime_connections),
            ("POST", r"/control/realtime/push", self.realtime_push),
            ("POST", r"/control/realtime/close", self.realtime_close),
            ("POST", r"/control/realtime/drop", self.realtime_drop),
            ("PUT", r"/control/relay/tokens/(?P<token>[^/]+)", self.relay_token),
            ("POST", r"/control/relay/tokens/(?P<token>[^/]+)/release", self.relay_release),
            ("GET", r"/control/relay/connections", self.relay_connections),
            ("PUT", r"/control/live/sessions/(?P<session>[^/]+)", self.live_session_status),
            ("GET", r"/control/live/sessions/(?P<session>[^/]+)", self.live_session),
            ("POST", r"/control/live/sessions/(?P<session>[^/]+)/signals", self.live_push),
            ("GET", r"/control/log", self.get_log),
            ("POST", r"/control/log/query", self.query_log),
            ("DELETE", r"/control/log", self.clear_log),
            ("POST", r"/control/log/wait", self.wait_log),
        ]

    async def handle(self, reader, writer, req, meta):
        resp = Responder(reader, writer, req, self.s.date_header)
        try:
            try:
                body = json.loads(req.body.decode("utf-8")) if req.body.strip() else None
            except (UnicodeDecodeError, ValueError):
                raise ControlError(400, "the body is not JSON")
            for method, pattern, fn in self.routes:
                m = re.fullmatch(pattern, req.path)
                if m and method == req.method:
                    args = {k: unquote(v) for k, v in m.groupdict().items()}
                    status, obj = await fn(body, **args)
                    break
            else:
                raise ControlError(404, "no control call %s %s" % (req.method, req.path))
        except ControlError as exc:
            status, obj = exc.status, {"error": str(exc)}
        except ValueError as exc:
            status, obj = 400, {"error": str(exc)}
        except PgError as exc:
            status, obj = exc.status, {"error": exc.message, **exc.body()}
        await resp.send_json(status, obj)
        return resp.keep_alive

    # --- general ---

    async def health(self, body):
        return 200, {"ok": True}

    async def reset(self, body):
        self.s.reset()
        return 200, {"ok": True}

    async def get_clock(self, body):
        return 200, {"offset_seconds": self.s.offset, "now": self.s.now().isoformat()}

    async def set_clock(self, body):
        offset = _need(body, dict, "the body").get("offset_seconds")
        if not isinstance(offset, (int, float)) or isinstance(offset, bool):
            raise ValueError("offset_seconds must be a number")
        self.s.offset = float(offset)
        return 200, {"offset_seconds": self.s.offset}

    # --- tables ---

    def _table(self, name):
        table = self.s.db.tables.get(name)
        if table is None:
            raise ControlError(404, "no table " + name)
        return table

    async def list_tables(self, body):
        return 200, {"tables": sorted(self.s.db.tables)}

    async def put_table(self, body, table):
        schema = dict(_need(body, dict, "the schema"))
        schema.setdefault("table", table)
        if schema["table"] != table:
            raise ValueError("the schema names another table")
        self.s.db.tables[table] = Table(schema)
        return 200, {"table": table}

    async def delete_table(self, body, table):
        self._table(table)
        del self.s.db.tables[table]
        return 200, {"table": table}

    async def get_rows(self, body, table):
        t = self._table(table)
        return 200, {"rows": [t.out(r) for r in t.rows]}

    async def insert_rows(self, body, table):
        t = self._table(table)
        objects = body if isinstance(body, list) else [_need(body, dict, "the body")]
        for obj in objects:
            _need(obj, dict, "a row")
        rows = self.s.db.insert(t, objects, same_keys=False)
        return 200, {"rows": [t.out(r) for r in rows]}

    async def update_rows(self, body, table):
        t = self._table(table)
        _need(body, dict, "the body")
        test = self.s.db.where(t, body.get("where", {}))
        rows = self.s.db.update(t, test, _need(body.get("set"), dict, "set"))
        return 200, {"rows": [t.out(r) for r in rows]}

    async def delete_rows(self, body, table):
        t = self._table(table)
        test = self.s.db.where(t, (body or {}).get("where", {}))
        rows = self.s.db.delete(t, test)
        return 200, {"rows": [t.out(r) for r in rows]}

    # --- storage ---

    async def put_bucket(self, body, bucket):
        self.s.buckets[bucket] = parse_bucket(body or {})
        return 200, {"bucket": bucket}

    async def delete_bucket(self, body, bucket):
        if self.s.buckets.pop(bucket, None) is None:
            raise ControlError(404, "no bucket " + bucket)
        return 200, {"bucket": bucket}

    async def list_objects(self, body):
        return 200, {
            "objects": [
                {"bucket": b, "name": n, "content_type": o["content_type"], "size": len(o["data"])}
                for (b, n), o in sorted(self.s.objects.items())
            ]
        }

    async def get_object(self, body, bucket, name):
        obj = self.s.objects.get((bucket, name))
        if obj is None:
            raise ControlError(404, "no object %s/%s" % (bucket, name))
        return 200, {
            "bucket": bucket,
            "name": name,
            "id": obj["id"],
            "content_type": obj["content_type"],
            "size": len(obj["data"]),
            "base64": base64.b64encode(obj["data"]).decode(),
        }

    # --- routes and faults ---

    async def list_routes(self, body):
        return 200, {"routes": [r.describe() for r in self.s.routes]}

    async def add_route(self, body):
        return 200, {"id": self.s.add_route(body).id}

    async def clear_routes(self, body):
        self.s.routes = []
        return 200, {"ok": True}

    async def delete_route(self, body, id):
        before = len(self.s.routes)
        self.s.routes = [r for r in self.s.routes if r.id != id]
        if len(self.s.routes) == before:
            raise ControlError(404, "no route " + id)
        return 200, {"id": id}

    async def list_faults(self, body):
        return 200, {"faults": [f.describe() for f in self.s.faults]}

    async def add_fault(self, body):
        return 200, {"id": self.s.add_fault(body).id}

    async def clear_faults(self, body):
        self.s.faults = []
        return 200, {"ok": True}

    async def delete_fault(self, body, id):
        before = len(self.s.faults)
        self.s.faults = [f for f in self.s.faults if f.id != id]
        if len(self.s.faults) == before:
            raise ControlError(404, "no fault " + id)
        return 200, {"id": id}

    async def release_stalls(self, body):
        self.s.release_stalls()
        return 200, {"ok": True}

    # --- realtime ---

    def _conns(self, body):
        body = body or {}
        _need(body, dict, "the body")
        return self.s.realtime.select(body.get("conn"), body.get("topic"))

    async def realtime_script(self, body):
        self.s.realtime.script = Script(body or {})
        return 200, {"ok": True}

    async def realtime_connections(self, body):
        return 200, {"connections": [c.describe() for c in self.s.realtime.conns.values()]}

    async def realtime_push(self, body):
        body = _need(body, dict, "the body")
        conns = self._conns(body)
        for kind in ("binary", "ping"):
            if kind in body:
                data = base64.b64decode(_need(body[kind], str, kind), validate=True)
                for conn in conns:
                    conn.send_raw(kind, data)
                return 200, {"sent": len(conns)}
        frame = body.get("frame")
        if not isinstance(frame, (dict, str)):
            raise ValueError("frame must be an object, or raw text")
        for conn in conns:
            conn.send(frame)
        return 200, {"sent": len(conns)}

    async def realtime_close(self, body):
        body = body or {}
        code, reason = body.get("code", 1000), body.get("reason", "")
        if not isinstance(code, int) or not 1000 <= code <= 4999 or not isinstance(reason, str):
            raise ValueError("code must be a close code from 1000 to 4999 and reason a string")
        conns = self._conns(body)
        for conn in conns:
            conn.close(code, reason)
        return 200, {"closed": len(conns)}

    async def realtime_drop(self, body):
        conns = self._conns(body)
        for conn in conns:
            conn.drop()
        return 200, {"dropped": len(conns)}

    # --- relay ---

    async def relay_token(self, body, token):
        body = _need(body, dict, "the body")
        self.s.relay.set_token(token, body.get("script", []))
        return 200, {"ok": True}

    async def relay_release(self, body, token):
        self.s.relay.release(token)
        return 200, {"ok": True}

    async def relay_connections(self, body):
        return 200, {"connections": [c.describe() for c in self.s.relay.conns]}

    # --- live signalling ---

    async def live_session_status(self, body, session):
        self.s.live.set_status(session, _need(body, dict, "the body").get("session_status"))
        return 200, self.s.live.session(session).describe()

    async def live_session(self, body, session):
        found = self.s.live.sessions.get(session)
        if found is None:
            raise ControlError(404, "no live session " + session)
        return 200, found.describe()

    async def live_push(self, body, session):
        return 200, {"seq": self.s.live.push(session, _need(body, dict, "the signal"))}

    # --- log ---

    def _match(self, body):
        body = body or {}
        _need(body, dict, "the body")
        match = body.get("match", {})
        since = body.get("since", 0)
        if not isinstance(match, dict) or not isinstance(since, int):
            raise ValueError("match must be an object and since a sequence number")
        return match, since

    async def get_log(self, body):
        return 200, {"entries": self.s.log.entries, "last_seq": self.s.log.seq}

    async def query_log(self, body):
        match, since = self._match(body)
        return 200, {"entries": self.s.log.select(match, since), "last_seq": self.s.log.seq}

    async def clear_log(self, body):
        self.s.log.clear()
        return 200, {"last_seq": self.s.log.seq}

    async def wait_log(self, body):
        match, since = self._match(body)
        count = body.get("count", 1)
        timeout = body.get("timeout_ms", 5000)
        if not isinstance(count, int) or count < 1:
            raise ValueError("count must be a positive integer")
        if not isinstance(timeout, (int, float)) or timeout < 0:
            raise ValueError("timeout_ms must be a non-negative number")
        ok, found = await self.s.log.wait(match, count, min(timeout / 1000.0, MAX_WAIT_SECONDS), since)
        return (200 if ok else 408), {"entries": found, "last_seq": self.s.log.seq}
