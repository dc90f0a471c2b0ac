#!/usr/bin/python3
"""Loopback fake of the hosted backend (REST, storage, realtime) and the maker's hub API.

Start: /usr/bin/python3 fake_cloud.py [--state-dir DIR] [--schema-dir DIR ...] [--anon-key KEY]
       [--cert-cache DIR] [--own-ca]
Prints one JSON ready line on stdout, then serves until SIGTERM or until stdin closes.
See README.md for the control API.
"""
from __future__ import annotations

import argparse
import asyncio
import base64
import json
import os
import secrets
import shutil
import signal
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from fakecloud.control import Control  # noqa: E402
from fakecloud.server import (  # noqa: E402
    Listener,
    bind_loopback,
    default_cert_cache,
    make_certificates,
    server_context,
    shared_certificates,
)
from fakecloud.service import Service, load_schema_dirs  # noqa: E402


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_anon_key() -> str:
    # Shaped like the real service's keys (a signed token); nothing here checks the signature.
    compact = {"separators": (",", ":")}
    header = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}, **compact).encode())
    claims = {"iss": "fake-cloud", "role": "anon", "ref": secrets.token_hex(10)}
    claims = _b64url(json.dumps(claims, **compact).encode())
    return "%s.%s.%s" % (header, claims, _b64url(secrets.token_bytes(32)))


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--state-dir",
        default=tempfile.gettempdir(),
        help="folder in which the fake makes (and at exit removes) its private folder",
    )
    parser.add_argument(
        "--schema-dir",
        action="append",
        default=[],
        help="extra folder of table schemas (after the built-in one); repeatable",
    )
    parser.add_argument("--anon-key", default=None, help="the anon key to require (default: a random one)")
    parser.add_argument(
        "--cert-cache",
        default=None,
        help="private folder of the certificates shared between fakes (default: one per user in the temp folder)",
    )
    parser.add_argument("--own-ca", action="store_true", help="serve behind a CA of its own instead of the shared one")
    return parser.parse_args(argv)


def _watch_stdin(loop, stop):
    try:
        while os.read(0, 4096):
            pass
    except OSError:
        pass
    loop.call_soon_threadsafe(stop.set)


def _quiet_exceptions(loop, context):
    exc = context.get("exception")
    if isinstance(exc, (ConnectionError, OSError)) or "SSL" in context.get("message", ""):
        return
    loop.default_exception_handler(context)


async def run(args, state_dir):
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(_quiet_exceptions)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    schema_dirs = [os.path.join(HERE, "schema"), *args.schema_dir]
    load_schema_dirs(schema_dirs)  # fail before printing the ready line
    cache = args.cert_cache or default_cert_cache()
    if args.own_ca:
        ca, cert, key = make_certificates(state_dir, "", "Fake Cloud Test CA")
    else:
        shared_ca, cert, key = shared_certificates(cache, "Fake Cloud Test CA")
        # Each fake hands out its own copy, gone with its folder like the rest of its state.
        ca = os.path.join(state_dir, "ca.pem")
        shutil.copyfile(shared_ca, ca)
    _, other_cert, other_key = shared_certificates(cache, "Fake Cloud Untrusted CA")
    anon_key = args.anon_key or make_anon_key()

    service = Service(schema_dirs, anon_key, state_dir)
    control = Control(service)
    listeners = [
        Listener("service", bind_loopback(), service.handle, "mixed", server_context(cert, key), service.log),
        Listener(
            "untrusted", bind_loopback(), service.handle, "tls", server_context(other_cert, other_key), service.log
        ),
        Listener("control", bind_loopback(), control.handle, "plain"),
    ]
    serving = [asyncio.ensure_future(listener.serve()) for listener in listeners]
    threading.Thread(target=_watch_stdin, args=(loop, stop), daemon=True).start()

    ready = {
        "service_port": listeners[0].port,
        "untrusted_port": listeners[1].port,
        "control_port": listeners[2].port,
        "ca_file": ca,
        "anon_key": anon_key,
        "state_dir": state_dir,
        "pid": os.getpid(),
    }
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()

    await stop.wait()
    service.release_stalls()
    service.realtime.reset()
    for task in serving:
        task.cancel()
    for listener in listeners:
        listener.close()


def main(argv=None):
    args = parse_args(argv)
    os.makedirs(args.state_dir, exist_ok=True)
    state_dir = tempfile.mkdtemp(prefix="fake-cloud-", dir=args.state_dir)
    # Until the loop installs its own handlers, a SIGTERM still has to remove the folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        asyncio.run(run(args, state_dir))
    except ValueError as exc:
        print("fake_cloud: " + str(exc), file=sys.stderr)
        return 2
    finally:
        shutil.rmtree(state_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
