"""A small HTTP/1.1 and WebSocket server layer on asyncio streams.

Written by hand rather than taken from a framework because the fake must be able to
misbehave on the wire: drop a connection mid-body, lie in Content-Length, stall.
"""
from __future__ import annotations

import asyncio
import base64
import hashlib
import http
import json
import re
import struct

MAX_HEAD = 64 * 1024
MAX_BODY = 64 * 1024 * 1024
READ_LIMIT = 1024 * 1024


def abort_transport(writer):
    """Cuts the connection at once."""
    try:
        writer.transport.abort()
    except AttributeError:
        # asyncio's TLS transport drops its protocol once the peer's close has completed:
        # nothing is left to cut.
        pass


_TOKEN = re.compile(r"^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$")


class BadRequest(Exception):
    pass


def reason_phrase(status: int) -> str:
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


class Request:
    """One parsed request; `headers` keeps names and order as sent."""

    def __init__(self, method, target, version, headers, body):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers
        self.body = body
        path, sep, query = target.partition("?")
        self.path = path
        self.query = query
        self.has_query = bool(sep)

    def header(self, name: str):
        low = name.lower()
        for k, v in self.headers:
            if k.lower() == low:
                return v
        return None

    def header_all(self, name: str):
        low = name.lower()
        return [v for k, v in self.headers if k.lower() == low]

    def wants_close(self) -> bool:
        tokens = {t.strip().lower() for v in self.header_all("connection") for t in v.split(",")}
        if self.version == "HTTP/1.0":
            return "keep-alive" not in tokens
        return "close" in tokens


async def read_request(reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
    """Reads one request; None at a clean end of the stream."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as exc:
        if not exc.partial.strip():
            return None
        raise BadRequest("truncated request head")
    except asyncio.LimitOverrunError:
        raise BadRequest("request head too large")
    if len(head) > MAX_HEAD:
        raise BadRequest("request head too large")
    lines = head.decode("latin-1").lstrip("\r\n").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1.") or not _TOKEN.match(parts[0]):
        raise BadRequest("malformed request line")
    method, target, version = parts
    if not target.startswith("/"):
        raise BadRequest("unsupported request target")
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        if line[0] in " \t":
            raise BadRequest("folded header")
        name, sep, value = line.partition(":")
        if not sep or not _TOKEN.match(name):
            raise BadRequest("malformed header")
        headers.append((name, value.strip(" \t")))
    req = Request(method, target, version, headers, b"")

    te = req.header("transfer-encoding")
    cl_values = req.header_all("content-length")
    expect = (req.header("expect") or "").lower() == "100-continue"
    if te is not None:
        if te.strip().lower() != "chunked":
            raise BadRequest("unsupported transfer coding")
        if expect:
            writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        req.body = await _read_chunked(reader)
    elif cl_values:
        if len(set(cl_values)) != 1 or not cl_values[0].isdigit():
            raise BadRequest("bad Content-Length")
        length = int(cl_values[0])
        if length > MAX_BODY:
            raise BadRequest("body too large")
        if expect and length:
            writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        try:
            req.body = await reader.readexactly(length)
        except asyncio.IncompleteReadError:
            raise BadRequest("truncated body")
    return req


async def _read_chunked(reader) -> bytes:
    body = bytearray()
    try:
        while True:
            line = await reader.readuntil(b"\r\n")
            size_text = line.split(b";", 1)[0].strip()
            try:
                size = int(size_text, 16)
            except ValueError:
                raise BadRequest("bad chunk size")
            if size == 0:
                while (await reader.readuntil(b"\r\n")) != b"\r\n":
                    pass
                return bytes(body)
            if len(body) + size > MAX_BODY:
                raise BadRequest("body too large")
            body += await reader.readexactly(size)
            if await reader.readexactly(2) != b"\r\n":
                raise BadRequest("bad chunk end")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        raise BadRequest("truncated chunked body")


class Effect:
    """A scripted response: what a route or a fault does to one request."""

    FIELDS = {
        "status",
        "headers",
        "json",
        "text",
        "base64",
        "empty_object_list_bytes",
        "delay_ms",
        "chunked",
        "chunk_size",
        "chunk_delay_ms",
        "content_length",
        "drop",
        "stall",
        "hold",
    }

    def __init__(self):
        self.status = 200
        self.headers = []
        self.body = b""
        self.delay = 0.0
        self.chunked = False
        self.chunk_size = None
        self.chunk_delay = 0.0
        self.content_length = None
        self.drop = None
        self.stall = False
        self.hold = False

    @classmethod
    def parse(cls, obj, extra_fields=()):
        if not isinstance(obj, dict):
            raise ValueError("a response must be an object")
        unknown = set(obj) - cls.FIELDS - set(extra_fields)
        if unknown:
            raise ValueError("unknown response fields: " + ", ".join(sorted(unknown)))
        eff = cls()
        eff.status = obj.get("status", 200)
        if not isinstance(eff.status, int) or not 100 <= eff.status <= 999:
            raise ValueError("status must be an integer from 100 to 999")
        headers = obj.get("headers", [])
        if isinstance(headers, dict):
            headers = list(headers.items())
        for pair in headers:
            if (
                not isinstance(pair, (list, tuple))
                or len(pair) != 2
                or not all(isinstance(x, str) for x in pair)
                or not _TOKEN.match(pair[0])
                or any(c in pair[1] for c in "\r\n")
            ):
                raise ValueError("headers must be [name, value] text pairs")
        eff.headers = [
            (k, v) for k, v in headers if k.lower() not in ("content-length", "transfer-encoding", "connection")
        ]
        bodies = [k for k in ("json", "text", "base64", "empty_object_list_bytes") if k in obj]
        if len(bodies) > 1:
            raise ValueError("give one of json, text, base64, empty_object_list_bytes")
        default_type = None
        if "json" in obj:
            eff.body = json.dumps(obj["json"], ensure_ascii=False, separators=(",", ":")).encode()
            default_type = "application/json"
        elif "text" in obj:
            if not isinstance(obj["text"], str):
                raise ValueError("text must be a string")
            eff.body = obj["text"].encode()
            default_type = "text/plain; charset=utf-8"
        elif "base64" in obj:
            try:
                eff.body = base64.b64decode(obj["base64"], validate=True)
            except Exception:
                raise ValueError("base64 is not valid")
            default_type = "application/octet-stream"
        elif "empty_object_list_bytes" in obj:
            eff.body = _empty_object_list(obj["empty_object_list_bytes"])
            default_type = "application/json"
        if default_type and not any(k.lower() == "content-type" for k, _ in eff.headers):
            eff.headers.append(("Content-Type", default_type))
        eff.delay = _millis(obj, "delay_ms")
        eff.chunk_delay = _millis(obj, "chunk_delay_ms")
        eff.chunked = bool(obj.get("chunked", False))
        eff.chunk_size = obj.get("chunk_size")
        if eff.chunk_size is not None and (not isinstance(eff.chunk_size, int) or eff.chunk_size < 1):
            raise ValueError("chunk_size must be a positive integer")
        eff.content_length = obj.get("content_length")
        if eff.content_length is not None and (not isinstance(eff.content_length, int) or eff.content_length < 0):
            raise ValueError("content_length must be a non-negative integer")
        eff.drop = obj.get("drop")
        if eff.drop not in (None, "before", "mid_body"):
            raise ValueError('drop must be "before" or "mid_body"')
        eff.stall = bool(obj.get("stall", False))
        eff.hold = bool(obj.get("hold", False))
        return eff

    def slices(self):
        size = self.chunk_size
        if size is None:
            size = 16 if self.chunk_delay else max(len(self.body), 1)
        return [self.body[i : i + size] for i in range(0, len(self.body), size)] or [b""]


# The largest list of empty objects a response may hold, far above any client's cap.
_MAX_EMPTY_OBJECT_LIST_BYTES = 256 * 1024 * 1024


def _empty_object_list(size):
    """`[{},{},…]` of `size` bytes or the next size such a list can have: a reply that costs its
    reader many times its length once parsed."""
    if not isinstance(size, int) or isinstance(size, bool) or not 2 <= size <= _MAX_EMPTY_OBJECT_LIST_BYTES:
        raise ValueError("empty_object_list_bytes must be an integer from 2 to %d" % _MAX_EMPTY_OBJECT_LIST_BYTES)
    count = 0 if size == 2 else (size + 1) // 3
    return b"[" + b"{}," * (count - 1) + b"{}]" if count else b"[]"


def _millis(obj, key):
    value = obj.get(key, 0)
    if not isinstance(value, (int, float)) or value < 0 or value > 120_000:
        raise ValueError(key + " must be a number of milliseconds up to 120000")
    return value / 1000.0


class Responder:
    """Writes the answer to one request on its connection."""

    def __init__(self, reader, writer, req, date_header):
        self.reader = reader
        self.writer = writer
        self.req = req
        self.date_header = date_header
        self.keep_alive = not req.wants_close()
        self.status = None
        self.outcome = None  # a note for the log when the exchange did not end normally

    def _head(self, status, headers, framing):
        names = {k.lower() for k, _ in headers}
        lines = ["HTTP/1.1 %d %s" % (status, reason_phrase(status))]
        if "date" not in names:
            lines.append("Date: " + self.date_header())
        lines += ["%s: %s" % (k, v) for k, v in headers]
        lines += framing
        if not self.keep_alive:
            lines.append("Connection: close")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    async def send(self, status, headers=(), body=b""):
        headers = list(headers)
        self.status = status
        framing = [] if status in (204, 304) or status < 200 else ["Content-Length: %d" % len(body)]
        payload = b"" if self.req.method == "HEAD" else body
        self.writer.write(self._head(status, headers, framing) + payload)
        await self.writer.drain()

    async def send_json(self, status, obj, headers=()):
        body = json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode()
        await self.send(status, [("Content-Type", "application/json; charset=utf-8"), *headers], body)

    def abort(self):
        self.keep_alive = False
        abort_transport(self.writer)

    async def play(self, eff: Effect, release: asyncio.Event):
        if eff.delay:
            await asyncio.sleep(eff.delay)
        if eff.stall:
            await self._stall(release)
            return
        if eff.hold and not await self._hold(release):
            return
        if eff.drop == "before":
            self.outcome = "dropped before the response"
            self.abort()
            return
        framing = []
        if eff.chunked:
            framing.append("Transfer-Encoding: chunked")
        else:
            length = len(eff.body) if eff.content_length is None else eff.content_length
            framing.append("Content-Length: %d" % length)
            if length != len(eff.body):
                self.keep_alive = False
                self.outcome = "false Content-Length %d for %d bytes" % (length, len(eff.body))
        self.status = eff.status
        self.writer.write(self._head(eff.status, eff.headers, framing))
        slices = eff.slices()
        if eff.drop == "mid_body":
            half = eff.body[: len(eff.body) // 2]
            self.writer.write(_chunk(half) if eff.chunked and half else half)
            await self.writer.drain()
            self.outcome = "dropped mid-body"
            self.abort()
            return
        for i, chunk in enumerate(slices):
            if i and eff.chunk_delay:
                await asyncio.sleep(eff.chunk_delay)
            if eff.chunked:
                if chunk:
                    self.writer.write(_chunk(chunk))
            else:
                self.writer.write(chunk)
            await self.writer.drain()
        if eff.chunked:
            self.writer.write(b"0\r\n\r\n")
        await self.writer.drain()
        if not self.keep_alive:
            self.writer.close()

    async def _until_released(self, release: asyncio.Event):
        """Waits for the release or for the client to go away; true when released."""

        async def until_eof():
            while await self.reader.read(65536):
                pass

        eof = asyncio.ensure_future(until_eof())
        rel = asyncio.ensure_future(release.wait())
        try:
            await asyncio.wait({eof, rel}, return_when=asyncio.FIRST_COMPLETED)
        finally:
            eof.cancel()
            rel.cancel()
            # Let the reader drop its wait before the connection reads its next request.
            await asyncio.gather(eof, rel, return_exceptions=True)
        return release.is_set()

    async def _stall(self, release: asyncio.Event):
        self.outcome = "stalled"
        released = await self._until_released(release)
        self.outcome = "stalled until reset" if released else "stalled until the client closed"
        self.abort()

    async def _hold(self, release: asyncio.Event):
        """Holds the request until released, then lets the response go; false when the client left."""
        self.outcome = "held"
        if await self._until_released(release):
            self.outcome = None
            return True
        self.outcome = "held until the client closed"
        self.abort()
        return False


def _chunk(data: bytes) -> bytes:
    return b"%x\r\n%s\r\n" % (len(data), data)


# --- WebSocket (server side, RFC 6455, no extensions) ---

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10
MAX_WS_MESSAGE = 16 * 1024 * 1024


def websocket_accept(key: str) -> str:
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()


def is_websocket_upgrade(req: Request) -> bool:
    upgrade = (req.header("upgrade") or "").lower()
    conn = {t.strip().lower() for v in req.header_all("connection") for t in v.split(",")}
    return upgrade == "websocket" and "upgrade" in conn


class WebSocketClosed(Exception):
    def __init__(self, code, reason=""):
        super().__init__(code, reason)
        self.code = code
        self.reason = reason


def _unmask(data: bytes, mask: bytes) -> bytes:
    if not data:
        return data
    n = len(data)
    key = (mask * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")


class WebSocket:
    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.close_sent = False
        self._send_lock = asyncio.Lock()

    async def _send_frame(self, op, payload: bytes):
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | op, n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | op, 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | op, 127, n)
        async with self._send_lock:
            self.writer.write(head + payload)
            await self.writer.drain()

    async def send_text(self, text: str):
        await self._send_frame(OP_TEXT, text.encode())

    async def send_binary(self, data: bytes):
        await self._send_frame(OP_BINARY, data)

    async def send_ping(self, data: bytes = b""):
        await self._send_frame(OP_PING, data)

    async def send_close(self, code=1000, reason=""):
        if self.close_sent:
            return
        self.close_sent = True
        payload = b"" if code is None else struct.pack("!H", code) + reason.encode()[:123]
        await self._send_frame(OP_CLOSE, payload)

    def abort(self):
        abort_transport(self.writer)

    async def _read_frame(self):
        b0, b1 = await self.reader.readexactly(2)
        fin, rsv, op = b0 & 0x80, b0 & 0x70, b0 & 0x0F
        masked, n = b1 & 0x80, b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", await self.reader.readexactly(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", await self.reader.readexactly(8))
        if rsv or not masked:
            raise WebSocketClosed(1002, "protocol error")
        if n > MAX_WS_MESSAGE:
            raise WebSocketClosed(1009, "message too big")
        mask = await self.reader.readexactly(4)
        data = _unmask(await self.reader.readexactly(n), mask)
        return bool(fin), op, data

    async def recv(self):
        """Returns (opcode, data) of the next text or binary message.

        Answers pings and the peer's close; raises WebSocketClosed when the peer closes
        and ConnectionError when the stream ends without a close.
        """
        parts, first_op = [], None
        while True:
            try:
                fin, op, data = await self._read_frame()
            except asyncio.IncompleteReadError:
                raise ConnectionResetError("stream ended without a close frame")
            except WebSocketClosed as exc:
                await self._close_back(exc.code, exc.reason)
                raise
            # A control frame may come between the fragments of a message; its fin bit is its own.
            if op == OP_PING:
                await self._send_frame(OP_PONG, data)
                continue
            if op == OP_PONG:
                continue
            if op == OP_CLOSE:
                code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else None
                reason = data[2:].decode(errors="replace")
                await self._close_back(code, "")
                raise WebSocketClosed(code, reason)
            elif op in (OP_TEXT, OP_BINARY) and first_op is None:
                first_op = op
                parts.append(data)
            elif op == OP_CONT and first_op is not None:
                parts.append(data)
            else:
                await self._close_back(1002, "protocol error")
                raise WebSocketClosed(1002, "protocol error")
            if first_op is not None and fin:
                return first_op, b"".join(parts)
            if sum(map(len, parts)) > MAX_WS_MESSAGE:
                await self._close_back(1009, "message too big")
                raise WebSocketClosed(1009, "message too big")

    async def _close_back(self, code, reason):
        try:
            await self.send_close(code, reason)
        except (ConnectionError, RuntimeError):
            pass
        self.writer.close()
