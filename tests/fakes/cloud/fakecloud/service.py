"""The service port: faults first, then REST, storage, the realtime handshake, the live signalling
channel and routes."""
from __future__ import annotations

import asyncio
import datetime as dt
import json
import os
import re
import ssl
import sys
import traceback
import uuid
from email.utils import format_datetime
from urllib.parse import unquote

from .http1 import Responder, WebSocket, is_websocket_upgrade, websocket_accept
from .live_signal import LIVE_SIGNAL_PATH, LiveSignals
from .log import Log, body_fields
from .pgrest import UTC, Database, PgError, Table, parse_params, rest_request, unsupported
from .realtime import RealtimeService
from .relay import Relay
from .routes import Fault, Route

STORAGE_RESERVED = {"sign", "public", "authenticated", "list", "info", "move", "copy", "upload", "render"}


def load_schema_dirs(dirs):
    """Tables and buckets from the schema folders; a later folder replaces an earlier table."""
    tables, buckets = {}, {}
    for folder in dirs:
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".json"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as fh:
                try:
                    obj = json.load(fh)
                except ValueError as exc:
                    raise ValueError("%s: %s" % (path, exc))
            try:
                if name == "storage.json":
                    buckets.update(parse_buckets(obj))
                else:
                    table = Table(obj)
                    tables[table.name] = obj
            except ValueError as exc:
                raise ValueError("%s: %s" % (path, exc))
    return tables, buckets


def parse_bucket(obj):
    if not isinstance(obj, dict) or set(obj) - {"name", "file_size_limit"}:
        raise ValueError("a bucket is an object with name and file_size_limit")
    limit = obj.get("file_size_limit")
    if limit is not None and (not isinstance(limit, int) or limit < 0):
        raise ValueError("file_size_limit must be a non-negative integer or null")
    return {"file_size_limit": limit}


def parse_buckets(obj):
    if not isinstance(obj, dict) or set(obj) != {"buckets"} or not isinstance(obj["buckets"], list):
        raise ValueError('storage.json holds {"buckets": [...]}')
    out = {}
    for item in obj["buckets"]:
        bucket = parse_bucket(item)
        if not isinstance(item.get("name"), str) or not item["name"]:
            raise ValueError("a bucket needs a name")
        out[item["name"]] = bucket
    return out


def storage_error(status, error, message):
    return status, {"statusCode": str(status), "error": error, "message": message}


class Service:
    def __init__(self, schema_dirs, anon_key, state_dir=None):
        self.schema_dirs = schema_dirs
        self.anon_key = anon_key
        self.offset = 0.0
        self.log = Log()
        self.db = Database(self.now, self._on_changes)
        self.realtime = RealtimeService(self.db, self.log)
        self.relay = Relay(self.log, state_dir or os.getcwd())
        self.live = LiveSignals(anon_key)
        self.routes = []
        self.faults = []
        self.buckets = {}
        self.objects = {}
        self.release = asyncio.Event()
        self._ids = 0
        self.reset()

    # --- state ---

    def reset(self):
        tables, buckets = load_schema_dirs(self.schema_dirs)
        self.db.tables = {name: Table(obj) for name, obj in tables.items()}
        self.buckets = buckets
        self.objects = {}
        self.routes = []
        self.faults = []
        self.offset = 0.0
        self.realtime.reset()
        self.relay.reset()
        self.live.reset()
        self.release_stalls()
        self.log.clear()

    def now(self):
        return dt.datetime.now(UTC) + dt.timedelta(seconds=self.offset)

    def date_header(self):
        return format_datetime(self.now().replace(microsecond=0), usegmt=True)

    def _on_changes(self, changes):
        self.realtime.on_changes(changes)

    def next_id(self, prefix):
        self._ids += 1
        return "%s-%d" % (prefix, self._ids)

    def add_route(self, obj):
        route = Route(self.next_id("route"), obj)
        for i, old in enumerate(self.routes):
            if (old.method, old.path) == (route.method, route.path) or old.id == route.id:
                self.routes[i] = route
                break
        else:
            self.routes.append(route)
        return route

    def add_fault(self, obj):
        fault = Fault(self.next_id("fault"), obj)
        self.faults = [f for f in self.faults if f.id != fault.id] + [fault]
        return fault

    def release_stalls(self):
        self.release.set()
        self.release = asyncio.Event()

    # --- requests ---

    async def handle(self, reader, writer, req, meta):
        try:
            params = parse_params(req.query, refuse_plus=False)
        except PgError:
            params = None
        entry = self.log.add(
            {
                "kind": "http",
                "port": meta["port"],
                "tls": meta["tls"],
                "peer_address": meta.get("peer_address"),
                "peer_port": meta.get("peer_port"),
                "method": req.method,
                "path": req.path,
                "query": req.query,
                "params": [list(p) for p in params] if params is not None else None,
                "headers": [list(h) for h in req.headers],
                **body_fields(req.body),
                "status": None,
                "route": None,
                "fault": None,
                "unsupported": None,
                "outcome": None,
            }
        )
        resp = Responder(reader, writer, req, self.date_header)
        try:
            await self._dispatch(req, params, resp, entry, meta)
        except (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError):
            resp.keep_alive = False
            resp.outcome = resp.outcome or "connection lost"
        except Exception:
            text = traceback.format_exc()
            print(text, file=sys.stderr, flush=True)
            resp.outcome = "fake cloud internal error"
            if resp.status is None:
                resp.keep_alive = False
                try:
                    await resp.send_json(500, {"message": "fake cloud internal error", "details": text})
                except (ConnectionError, ssl.SSLError):
                    pass
        finally:
            entry["status"] = resp.status
            entry["outcome"] = resp.outcome
            self.log.changed()
        return resp.keep_alive

    async def _dispatch(self, req, params, resp, entry, meta):
        fault = next((f for f in self.faults if f.matches(req, params)), None)
        if fault is not None:
            entry["fault"] = fault.id
            await resp.play(fault.take(), self.release)
            return
        path = req.path
        if path == "/rest/v1" or path.startswith("/rest/v1/"):
            await self._rest(req, resp, entry)
        elif path == "/storage/v1" or path.startswith("/storage/v1/"):
            await self._storage(req, resp, entry)
        elif path == "/realtime/v1/websocket":
            await self._realtime(req, resp, entry, meta)
        elif path == "/relay":
            await self._relay(req, resp, entry, meta)
        elif path == LIVE_SIGNAL_PATH:
            await self.live.handle(req, resp, entry)
        elif path == "/realtime" or path.startswith("/realtime/"):
            await self._unsupported(resp, entry, unsupported("the realtime path " + path))
        else:
            await self._route(req, resp, entry)

    async def _unsupported(self, resp, entry, exc):
        entry["unsupported"] = exc.message
        await resp.send_json(exc.status, exc.body())

    def _auth_error(self, req):
        key = req.header("apikey")
        if key is None:
            return {
                "message": "No API key found in request",
                "hint": "No `apikey` request header or url param was found.",
            }
        if key != self.anon_key:
            return {
                "message": "Invalid API key",
                "hint": "Double check your Supabase `anon` or `service_role` API key.",
            }
        auth = req.header("authorization") or ""
        scheme, _, token = auth.partition(" ")
        if scheme.lower() != "bearer" or token != self.anon_key:
            return {
                "code": "PGRST301",
                "details": None,
                "hint": None,
                "message": "Authorization must carry the anon key as a bearer token",
            }
        return None

    async def _rest(self, req, resp, entry):
        error = self._auth_error(req)
        if error:
            await resp.send_json(401, error)
            return
        try:
            params = parse_params(req.query)
            status, headers, body = rest_request(
                self.db, req.method, unquote(req.path[len("/rest/v1/") :]), params, req.header_all, req.body
            )
        except PgError as exc:
            if exc.unsupported:
                entry["unsupported"] = exc.message
            await resp.send_json(exc.status, exc.body())
            return
        payload = b"" if body is None else json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()
        await resp.send(status, headers, payload)

    async def _storage(self, req, resp, entry):
        m = re.match(r"^/storage/v1/object/([^/]+)/(.+)$", req.path)
        if not m or req.method not in ("POST", "PUT") or unquote(m.group(1)) in STORAGE_RESERVED:
            exc = unsupported("the storage request %s %s" % (req.method, req.path))
            entry["unsupported"] = exc.message
            await resp.send_json(400, {"statusCode": "400", "error": exc.code, "message": exc.message})
            return
        error = self._auth_error(req)
        if error:
            await resp.send_json(401, error)
            return
        content_type = req.header("content-type") or "application/octet-stream"
        if content_type.lower().startswith("multipart/"):
            exc = unsupported("multipart storage uploads")
            entry["unsupported"] = exc.message
            await resp.send_json(400, {"statusCode": "400", "error": exc.code, "message": exc.message})
            return
        status, body = self._upload(
            unquote(m.group(1)),
            unquote(m.group(2)),
            content_type,
            (req.header("x-upsert") or "").lower() == "true",
            req.body,
        )
        await resp.send_json(status, body)

    def _upload(self, bucket_name, name, content_type, upsert, data):
        bucket = self.buckets.get(bucket_name)
        if bucket is None:
            return storage_error(404, "Bucket not found", "Bucket not found")
        limit = bucket["file_size_limit"]
        if limit is not None and len(data) > limit:
            return storage_error(413, "Payload too large", "The object exceeded the maximum allowed size")
        key = (bucket_name, name)
        if key in self.objects and not upsert:
            return storage_error(409, "Duplicate", "The resource already exists")
        object_id = str(uuid.uuid4())
        self.objects[key] = {"id": object_id, "content_type": content_type, "data": data, "updated_at": self.now()}
        return 200, {"Key": "%s/%s" % (bucket_name, name), "Id": object_id}

    async def _realtime(self, req, resp, entry, meta):
        try:
            params = parse_params(req.query)
            unknown = sorted({k for k, _ in params} - {"apikey", "vsn", "log_level"})
            if unknown:
                raise unsupported("the realtime query parameter(s) " + ", ".join(unknown))
            values = dict(params)
            if values.get("vsn", "1.0.0") != "1.0.0":
                raise unsupported("the serializer version " + values["vsn"])
        except PgError as exc:
            await self._unsupported(resp, entry, exc)
            return
        key = values.get("apikey", req.header("apikey"))
        if key is None or key != self.anon_key:
            await resp.send_json(401, {"message": "No API key found in request" if key is None else "Invalid API key"})
            return
        if not await self._upgrade(req, resp, entry):
            return
        await self.realtime.serve(WebSocket(resp.reader, resp.writer), meta)

    async def _upgrade(self, req, resp, entry):
        """Answers a WebSocket upgrade with 101; False (and the error sent) when it is none."""
        if req.method != "GET" or not is_websocket_upgrade(req):
            await resp.send_json(400, {"message": "expected a WebSocket upgrade"})
            return False
        ws_key = req.header("sec-websocket-key")
        if req.header("sec-websocket-version") != "13" or not ws_key:
            await resp.send(426, [("Sec-WebSocket-Version", "13")])
            return False
        resp.writer.write(
            resp._head(
                101,
                [
                    ("Upgrade", "websocket"),
                    ("Connection", "Upgrade"),
                    ("Sec-WebSocket-Accept", websocket_accept(ws_key)),
                ],
                [],
            )
        )
        await resp.writer.drain()
        resp.status = 101
        resp.keep_alive = False
        entry["status"] = 101
        self.log.changed()
        return True

    async def _relay(self, req, resp, entry, meta):
        try:
            params = dict(parse_params(req.query, refuse_plus=False))
        except PgError:
            params = {}
        if not await self._upgrade(req, resp, entry):
            return
        await self.relay.serve(WebSocket(resp.reader, resp.writer), params.get("token", ""), meta)

    async def _route(self, req, resp, entry):
        for route in self.routes:
            captures = route.matches(req)
            if captures is not None:
                break
        else:
            await resp.send_json(404, {"error": "not found", "message": "no route for %s %s" % (req.method, req.path)})
            return
        entry["route"] = route.id
        entry["route_params"] = captures
        missing = route.missing_header(req)
        if missing:
            await resp.send_json(401, {"error": "unauthorized", "message": "missing or wrong header " + missing})
            return
        await resp.play(route.next_effect(), self.release)
