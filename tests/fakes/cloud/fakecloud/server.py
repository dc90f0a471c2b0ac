"""Listening sockets: TLS or plain per connection, chosen by the first byte."""
from __future__ import annotations

import asyncio
import fcntl
import hashlib
import json
import os
import secrets
import shutil
import socket
import ssl
import stat
import subprocess
import tempfile
import time

from .http1 import READ_LIMIT, BadRequest, read_request

TLS_HANDSHAKE_RECORD = 0x16

CURVE = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
CERT_DAYS = 30
CA_EXTENSIONS = ["-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"]
SERVER_SUBJECT = "/CN=localhost"
SERVER_EXTENSIONS = (
    "basicConstraints=critical,CA:FALSE\n"
    "keyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=serverAuth\n"
    "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost,DNS:downloads.quillory.example\n"
    "subjectKeyIdentifier=hash\n"
    "authorityKeyIdentifier=keyid\n"
)
# A shared set is made anew every 10 days, so the one in use has 20 of its 30 days left at least.
SHARED_PERIOD_SECONDS = 10 * 86400


def _openssl(args, cwd):
    subprocess.run(
        ["openssl", *args], cwd=cwd, check=True, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
    )


def make_certificates(folder, prefix, ca_name):
    """A CA and a server certificate for 127.0.0.1, ::1, localhost and the brands' download host (a
    test that routes that name to loopback reaches the fake under it); returns (ca, cert, key)."""
    ca_key, ca = prefix + "ca.key", prefix + "ca.pem"
    key, csr, cert, ext = prefix + "server.key", prefix + "server.csr", prefix + "server.pem", prefix + "server.ext"
    _openssl(
        [
            "req",
            "-x509",
            *CURVE,
            "-keyout",
            ca_key,
            "-out",
            ca,
            "-days",
            str(CERT_DAYS),
            "-subj",
            "/CN=" + ca_name,
            *CA_EXTENSIONS,
        ],
        folder,
    )
    _openssl(["req", "-new", *CURVE, "-keyout", key, "-out", csr, "-subj", SERVER_SUBJECT], folder)
    with open(os.path.join(folder, ext), "w") as fh:
        fh.write(SERVER_EXTENSIONS)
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
            str(CERT_DAYS),
            "-out",
            cert,
            "-extfile",
            ext,
        ],
        folder,
    )
    return tuple(os.path.join(folder, name) for name in (ca, cert, key))


def default_cert_cache():
    return os.path.join(tempfile.gettempdir(), "fake-cloud-certs-%d" % os.getuid())


def _private_folder(path):
    os.makedirs(path, mode=0o700, exist_ok=True)
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid() or info.st_mode & 0o077:
        raise ValueError("the certificate cache %s is not a folder private to this user" % path)


def shared_certificates(cache, ca_name):
    """make_certificates' CA and server certificate, made once and shared by the fakes using the
    cache folder (a user's fakes, by default); returns (ca, cert, key). The set is keyed by what the
    certificates hold, made under a lock and renamed into place whole, so parallel starts wait for
    one maker and never read half a set."""
    _private_folder(cache)
    what = json.dumps([ca_name, CURVE, CERT_DAYS, CA_EXTENSIONS, SERVER_SUBJECT, SERVER_EXTENSIONS]).encode()
    key = hashlib.sha256(what).hexdigest()[:16]
    period = int(time.time() // SHARED_PERIOD_SECONDS)
    entry = os.path.join(cache, "%s-%d" % (key, period))
    if not os.path.isdir(entry):
        with open(os.path.join(cache, key + ".lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not os.path.isdir(entry):
                # A half-made set left behind is from a maker that died holding this lock.
                for name in os.listdir(cache):
                    if name.startswith(".new-%s-" % key):
                        shutil.rmtree(os.path.join(cache, name), ignore_errors=True)
                fresh = tempfile.mkdtemp(prefix=".new-%s-" % key, dir=cache)
                try:
                    make_certificates(fresh, "", ca_name)
                    # Only the server's key is needed later; the CA signs nothing more.
                    for name in ("ca.key", "server.csr", "server.ext"):
                        os.remove(os.path.join(fresh, name))
                    os.rename(fresh, entry)
                except BaseException:
                    shutil.rmtree(fresh, ignore_errors=True)
                    raise
                # The previous period's set may still be being read by a fake that started just now.
                for name in os.listdir(cache):
                    stem, _, made = name.partition("-")
                    if stem == key and made.isdigit() and int(made) < period - 1:
                        shutil.rmtree(os.path.join(cache, name), ignore_errors=True)
    return tuple(os.path.join(entry, name) for name in ("ca.pem", "server.pem", "server.key"))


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
        # asyncio sets no TCP_NODELAY on an accepted socket (its protocol number is 0): a response
        # written in two parts would wait for the client's delayed ACK, 40 ms a request.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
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
