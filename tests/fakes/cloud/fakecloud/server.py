"""Listening sockets: TLS or plain per connection, chosen by the first byte."""
from __future__ import annotations

import asyncio
import os
import secrets
import socket
import ssl
import subprocess

from .http1 import READ_LIMIT, BadRequest, read_request

TLS_HANDSHAKE_RECORD = 0x16


def _openssl(args, cwd):
    subprocess.run(
        ["openssl", *args], cwd=cwd, check=True, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
    )


def make_certificates(folder, prefix, ca_name):
    """A CA and a server certificate for 127.0.0.1, ::1, localhost and the brands' download host (a
    test that routes that name to loopback reaches the fake under it); returns (ca, cert, key)."""
    ca_key, ca = prefix + "ca.key", prefix + "ca.pem"
    key, csr, cert, ext = prefix + "server.key", prefix + "server.csr", prefix + "server.pem", prefix + "server.ext"
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl(
        [
            "req",
            "-x509",
            *curve,
            "-keyout",
            ca_key,
            "-out",
            ca,
            "-days",
            "30",
            "-subj",
            "/CN=" + ca_name,
            "-addext",
            "basicConstraints=critical,CA:TRUE",
            "-addext",
            "keyUsage=critical,keyCertSign,cRLSign",
        ],
        folder,
    )
    _openssl(["req", "-new", *curve, "-keyout", key, "-out", csr, "-subj", "/CN=localhost"], folder)
    with open(os.path.join(folder, ext), "w") as fh:
        fh.write(
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost,DNS:downloads.quillory.example\n"
            "subjectKeyIdentifier=hash\n"
            "authorityKeyIdentifier=keyid\n"
        )
    _openssl(
        [
            "x509",
            "-req",
            "-in",
            csr,
            "-CA",
            ca,
            "-CAkey",
            ca_key,
            "-set_serial",
            "0x" + secrets.token_hex(8),
            "-days",
            "30",
            "-out",
            cert,
            "-extfile",
            ext,
        ],
        folder,
    )
    return tuple(os.path.join(folder, name) for name in (ca, cert, key))


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def bind_loopback():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    sock.setblocking(False)
    return sock


async def _peek_first_byte(sock, timeout=30.0):
    loop = asyncio.get_running_loop()
    ready = loop.create_future()
    fd = sock.fileno()
    loop.add_reader(fd, lambda: ready.done() or ready.set_result(None))
    try:
        await asyncio.wait_for(ready, timeout)
    except asyncio.TimeoutError:
        return None
    finally:
        loop.remove_reader(fd)
    try:
        data = sock.recv(1, socket.MSG_PEEK)
    except OSError:
        return None
    return data[0] if data else None


class Listener:
    """Serves HTTP/1.1 on one socket. mode: "mixed" (TLS or plain), "tls" or "plain"."""

    def __init__(self, name, sock, handler, mode, ctx=None, log=None):
        self.name = name
        self.sock = sock
        self.handler = handler
        self.mode = mode
        self.ctx = ctx
        self.log = log
        self.tasks = set()
        self.port = sock.getsockname()[1]

    async def serve(self):
        loop = asyncio.get_running_loop()
        while True:
            conn, peer = await loop.sock_accept(self.sock)
            task = asyncio.ensure_future(self._connection(conn, peer))
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)

    def close(self):
        self.sock.close()
        for task in list(self.tasks):
            task.cancel()

    async def _connection(self, conn, peer):
        loop = asyncio.get_running_loop()
        conn.setblocking(False)
        transport = None
        try:
            tls = False
            if self.mode != "plain":
                first = await _peek_first_byte(conn)
                if first is None or (self.mode == "tls" and first != TLS_HANDSHAKE_RECORD):
                    conn.close()
                    return
                tls = first == TLS_HANDSHAKE_RECORD
            reader = asyncio.StreamReader(limit=READ_LIMIT)
            protocol = asyncio.StreamReaderProtocol(reader)
            extra = {"ssl": self.ctx, "ssl_handshake_timeout": 10} if tls else {}
            try:
                transport, _ = await loop.connect_accepted_socket(lambda: protocol, conn, **extra)
            except (ssl.SSLError, OSError, asyncio.TimeoutError) as exc:
                conn.close()
                if self.log is not None:
                    self.log.add({"kind": "tls_failed", "port": self.name, "error": str(exc)})
                return
            writer = asyncio.StreamWriter(transport, protocol, reader, loop)
            # The client's end of the connection: requests on one kept-alive connection share it.
            meta = {"port": self.name, "tls": tls, "peer_address": peer[0], "peer_port": peer[1]}
            while True:
                try:
                    req = await read_request(reader, writer)
                except BadRequest as exc:
                    body = str(exc).encode()
                    writer.write(
                        b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                        b"Content-Length: %d\r\n\r\n%s" % (len(body), body)
                    )
                    await writer.drain()
                    return
                if req is None or not await self.handler(reader, writer, req, meta):
                    return
        except (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError, OSError):
            pass
        finally:
            # A graceful close flushes what is still buffered; deliberate drops abort earlier.
            if transport is not None:
                if not transport.is_closing():
                    transport.close()
            else:
                conn.close()
