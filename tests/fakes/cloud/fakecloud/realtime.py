"""The realtime service: Phoenix channels, JSON serializer 1.0.0, postgres_changes."""
from __future__ import annotations

import asyncio
import base64
import json
import random

from .http1 import OP_TEXT, WebSocketClosed
from .pgrest import Filter, PgError, UTC

EVENTS = ("INSERT", "UPDATE", "DELETE", "*")


def _frame(topic, event, payload, ref=None):
    # Serializer 1.0.0 sends only these four members; pushes carry a null ref.
    return {"topic": topic, "event": event, "payload": payload, "ref": ref}


def _commit_timestamp(at):
    at = at.astimezone(UTC)
    return at.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (at.microsecond // 1000)


class Subscription:
    def __init__(self, sub_id, event, table, filt, filter_text):
        self.id = sub_id
        self.event = event
        self.table = table
        self.filter = filt
        self.filter_text = filter_text

    def matches(self, change):
        if change.table is not self.table or self.event not in ("*", change.kind):
            return False
        if self.filter is None:
            return True
        row = change.old_record if change.kind == "DELETE" else change.record
        return self.filter.test(row)

    def describe(self):
        out = {"id": self.id, "event": self.event, "schema": "public", "table": self.table.name}
        if self.filter_text is not None:
            out["filter"] = self.filter_text
        return out


class Script:
    """What the service does differently from normal, set through the control API."""

    def __init__(self, obj=None):
        obj = obj or {}
        if not isinstance(obj, dict) or set(obj) - {"joins", "heartbeats"}:
            raise ValueError("a realtime script is an object with joins and heartbeats")
        self.joins = []
        for item in obj.get("joins", []):
            if not isinstance(item, dict) or set(item) - {"reply", "response", "frames_before"}:
                raise ValueError("a join outcome is an object with reply, response, frames_before")
            if item.get("reply", "ok") not in ("ok", "error", "none"):
                raise ValueError('reply must be "ok", "error" or "none"')
            frames = item.get("frames_before", [])
            if not isinstance(frames, list) or not all(isinstance(f, (dict, str)) for f in frames):
                raise ValueError("frames_before must be a list of frames (objects, or raw text)")
            self.joins.append(item)
        self.heartbeats = obj.get("heartbeats", "reply")
        if self.heartbeats not in ("reply", "silent"):
            raise ValueError('heartbeats must be "reply" or "silent"')
        self.join_count = 0

    def next_join(self):
        if not self.joins:
            return {}
        outcome = self.joins[min(self.join_count, len(self.joins) - 1)]
        self.join_count += 1
        return outcome


class RealtimeService:
    def __init__(self, db, log):
        self.db = db
        self.log = log
        self.conns = {}
        self.script = Script()
        self._next_conn = 0
        # Ids look like the real service's (large integers) but never repeat within a run.
        self._next_sub = random.randint(10_000_000, 50_000_000)

    def next_subscription_id(self):
        self._next_sub += random.randint(1, 997)
        return self._next_sub

    def reset(self):
        self.script = Script()
        for conn in list(self.conns.values()):
            conn.drop()

    def on_changes(self, changes):
        for conn in list(self.conns.values()):
            conn.deliver(changes)

    def select(self, conn_id=None, topic=None):
        conns = list(self.conns.values())
        if conn_id is not None:
            conns = [c for c in conns if c.id == conn_id]
        if topic is not None:
            conns = [c for c in conns if topic in c.joins]
        return conns

    async def serve(self, ws, meta):
        self._next_conn += 1
        conn = Connection(self, self._next_conn, ws)
        self.conns[conn.id] = conn
        self.log.add(
            {
                "kind": "ws_open",
                "conn": conn.id,
                "tls": meta["tls"],
                "port": meta["port"],
                "peer_address": meta.get("peer_address"),
                "peer_port": meta.get("peer_port"),
            }
        )
        try:
            await conn.run()
        finally:
            self.conns.pop(conn.id, None)


class Connection:
    def __init__(self, service, conn_id, ws):
        self.service = service
        self.log = service.log
        self.id = conn_id
        self.ws = ws
        self.joins = {}  # topic -> list of Subscription
        self.outbox = asyncio.Queue()
        self.closed_by = None

    def describe(self):
        return {"conn": self.id, "topics": sorted(self.joins)}

    # --- outgoing ---

    def send(self, frame):
        self.outbox.put_nowait(("frame", frame))

    def send_raw(self, opcode, data: bytes):
        self.outbox.put_nowait((opcode, data))

    def close(self, code, reason):
        self.outbox.put_nowait(("close", code, reason))

    def drop(self):
        if self.closed_by is None:
            self.closed_by = "drop"
        self.ws.abort()

    async def _sender(self):
        while True:
            item = await self.outbox.get()
            if item[0] in ("binary", "ping"):
                self.log.add(
                    {
                        "kind": "ws",
                        "conn": self.id,
                        "direction": "out",
                        "frame": None,
                        "opcode": item[0],
                        "text": None,
                        "base64": base64.b64encode(item[1]).decode(),
                    }
                )
                if item[0] == "binary":
                    await self.ws.send_binary(item[1])
                else:
                    await self.ws.send_ping(item[1])
                continue
            if item[0] == "frame":
                frame = item[1]
                text = frame if isinstance(frame, str) else json.dumps(frame, ensure_ascii=False, separators=(",", ":"))
                self.log.add(
                    {
                        "kind": "ws",
                        "conn": self.id,
                        "direction": "out",
                        "frame": frame if isinstance(frame, dict) else None,
                        "text": text,
                    }
                )
                await self.ws.send_text(text)
            else:
                _, code, reason = item
                self.closed_by = "server"
                await self.ws.send_close(code, reason)
                # Give the client a moment to answer the close, then end the stream.
                await asyncio.sleep(2)
                self.ws.abort()
                return

    def deliver(self, changes):
        for topic, subs in self.joins.items():
            for change in changes:
                ids = [s.id for s in subs if s.matches(change)]
                if not ids:
                    continue
                table = change.table
                data = {
                    "schema": "public",
                    "table": table.name,
                    "commit_timestamp": _commit_timestamp(change.at),
                    "type": change.kind,
                    "columns": [{"name": c.name, "type": c.pg_type} for c in table.columns],
                    "errors": None,
                }
                if change.record is not None:
                    data["record"] = table.out(change.record)
                if change.old_record is not None:
                    data["old_record"] = table.out(change.old_record)
                self.send(_frame(topic, "postgres_changes", {"ids": ids, "data": data}))

    # --- incoming ---

    async def run(self):
        sender = asyncio.ensure_future(self._sender())
        receiver = None
        code, reason = None, ""
        try:
            while True:
                receiver = asyncio.ensure_future(self.ws.recv())
                done, _ = await asyncio.wait({sender, receiver}, return_when=asyncio.FIRST_COMPLETED)
                if receiver not in done:
                    break
                opcode, data = receiver.result()
                self._receive(opcode, data)
        except WebSocketClosed as exc:
            code, reason = exc.code, exc.reason
            if self.closed_by is None:
                self.closed_by = "client"
        except (ConnectionError, OSError):
            if self.closed_by is None:
                self.closed_by = "client"
        finally:
            if sender.done() and not sender.cancelled():
                sender.exception()  # a broken pipe while sending; the close entry tells the story
            sender.cancel()
            if receiver is not None:
                receiver.cancel()
            self.ws.abort()
            self.log.add(
                {"kind": "ws_close", "conn": self.id, "code": code, "reason": reason, "by": self.closed_by or "server"}
            )

    def _receive(self, opcode, data):
        text = data.decode("utf-8", errors="replace")
        entry = {"kind": "ws", "conn": self.id, "direction": "in", "frame": None, "text": text}
        msg = None
        if opcode == OP_TEXT:
            try:
                msg = json.loads(text)
            except ValueError:
                pass
        if isinstance(msg, dict):
            entry["frame"] = msg
        self.log.add(entry)
        if not isinstance(msg, dict):
            entry["unsupported"] = "not a JSON object text frame (serializer 1.0.0)"
            return
        topic, event, ref = msg.get("topic"), msg.get("event"), msg.get("ref")
        payload = msg.get("payload") if isinstance(msg.get("payload"), dict) else {}
        if topic == "phoenix" and event == "heartbeat":
            if self.service.script.heartbeats == "reply":
                self.send(_frame("phoenix", "phx_reply", {"status": "ok", "response": {}}, ref))
        elif event == "phx_join":
            self._join(entry, topic, payload, ref, msg.get("join_ref"))
        elif event == "phx_leave" and topic in self.joins:
            del self.joins[topic]
            self.send(_frame(topic, "phx_reply", {"status": "ok", "response": {}}, ref))
            self.send(_frame(topic, "phx_close", {}, msg.get("join_ref", ref)))
        elif topic not in self.joins:
            self.send(_frame(topic, "phx_reply", {"status": "error", "response": {"reason": "unmatched topic"}}, ref))
        elif event == "access_token":
            pass
        else:
            entry["unsupported"] = "the channel event %r" % event
            self.log.changed()

    def _join(self, entry, topic, payload, ref, join_ref):
        outcome = self.service.script.next_join()
        for frame in outcome.get("frames_before", []):
            self.send(frame)
        reply = outcome.get("reply", "ok")
        if reply == "none":
            return
        if reply == "error":
            response = outcome.get("response", {"reason": "join refused by the test script"})
            self.send(_frame(topic, "phx_reply", {"status": "error", "response": response}, ref))
            return
        if not isinstance(topic, str) or not topic.startswith("realtime:"):
            self.send(_frame(topic, "phx_reply", {"status": "error", "response": {"reason": "unmatched topic"}}, ref))
            return
        config = payload.get("config") if isinstance(payload.get("config"), dict) else {}
        wanted = config.get("postgres_changes") or []
        subs, problems = [], []
        try:
            if not isinstance(wanted, list):
                raise ValueError("postgres_changes must be a list")
            for item in wanted:
                sub = self._subscription(item)
                if isinstance(sub, str):
                    problems.append(sub)
                else:
                    subs.append(sub)
        except PgError as exc:
            # Only unsupported forms raise: the fake refuses them loudly.
            entry["unsupported"] = exc.message
            self.log.changed()
            self.send(
                _frame(
                    topic, "phx_reply", {"status": "error", "response": {"reason": exc.code + ": " + exc.message}}, ref
                )
            )
            return
        except ValueError as exc:
            self.send(_frame(topic, "phx_reply", {"status": "error", "response": {"reason": str(exc)}}, ref))
            return
        self.send(
            _frame(
                topic,
                "phx_reply",
                {"status": "ok", "response": {"postgres_changes": [s.describe() for s in subs]}},
                ref,
            )
        )
        self.send(_frame(topic, "presence_state", {}))
        channel = topic[len("realtime:") :]
        if wanted:
            if problems:
                message = (
                    "Unable to subscribe to changes with given parameters. Please check Realtime is "
                    "enabled for the given connect parameters: " + "; ".join(problems)
                )
                self.send(
                    _frame(
                        topic,
                        "system",
                        {"channel": channel, "extension": "postgres_changes", "message": message, "status": "error"},
                    )
                )
                subs = []
            else:
                self.send(
                    _frame(
                        topic,
                        "system",
                        {
                            "channel": channel,
                            "extension": "postgres_changes",
                            "message": "Subscribed to PostgreSQL",
                            "status": "ok",
                        },
                    )
                )
        self.joins[topic] = subs

    def _subscription(self, item):
        """A Subscription, or a text describing why the real service would not subscribe."""
        if not isinstance(item, dict):
            raise ValueError("a postgres_changes entry must be an object")
        event = item.get("event")
        if event not in EVENTS:
            raise ValueError("event must be one of INSERT, UPDATE, DELETE, *")
        schema, table_name, filter_text = item.get("schema", "public"), item.get("table"), item.get("filter")
        described = "[event: %s, schema: %s, table: %s, filters: %s]" % (event, schema, table_name, filter_text)
        if schema != "public" or table_name not in self.service.db.tables:
            return described
        table = self.service.db.tables[table_name]
        filt = None
        if filter_text is not None:
            if not isinstance(filter_text, str):
                raise ValueError("filter must be a string")
            name, sep, rest = filter_text.partition("=")
            if not sep:
                return described
            try:
                filt = Filter(table, name, rest, ops={"eq", "neq", "in"})
            except PgError as exc:
                if exc.unsupported:
                    raise
                return described
        return Subscription(self.service.next_subscription_id(), event, table, filt, filter_text)
