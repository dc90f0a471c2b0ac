"""Peers on a loopback port for the local API server tests.

Usage: ws_peer.py MODE [--port N] [--ignore-term] [--reply JSON] [--size N] [--cert PEM --key PEM]
                  [--stdin-lifetime]
Prints "PORT <n>" once listening, then serves until killed (with --stdin-lifetime: until its standard
input closes). With --cert and --key the WebSocket modes speak TLS (messages of any size accepted).

Modes:
  silent   accepts TCP and never answers
  http     answers every request with a plain HTTP 200 (no upgrade)
  drop     accepts TCP and closes at once
  ping     WebSocket: sends a ping first
  binary   WebSocket: sends a binary message first
  close    WebSocket: closes right after the upgrade
  reply    WebSocket: answers each message with the --reply text
  padded   WebSocket: answers each message with the --reply object (JSON) and a last member "pad"
           of [{},{},...], --size bytes in all: a reply that costs many times its length parsed
  command  WebSocket: runs each message as a command:
             "sni"      answers with the server name the client sent in TLS ("" for none)
             "binary N" sends a binary message of N bytes (byte i is i % 251)
             "split N"  sends the start of a text frame of N "x" and the rest after the next message
"""
import argparse
import asyncio
import signal
import ssl
import sys

import websockets


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ignore-term", action="store_true")
    parser.add_argument("--reply", default="")
    parser.add_argument("--size", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--stdin-lifetime", action="store_true")
    args = parser.parse_args()
    tls = None
    server_names = {}
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)

        def remember_name(ssl_object, name, _context):
            server_names[id(ssl_object)] = name or ""

        tls.sni_callback = remember_name
    if args.ignore_term:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    held = []

    async def silent(reader, writer):
        held.append(writer)
        await reader.read()

    async def http(reader, writer):
        await reader.readuntil(b"\r\n\r\n")
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        await writer.drain()
        writer.close()

    async def drop(reader, writer):
        writer.close()

    async def command(ws, text):
        verb, _, arg = text.partition(" ")
        if verb == "sni":
            ssl_object = ws.transport.get_extra_info("ssl_object")
            await ws.send(server_names.get(id(ssl_object), ""))
        elif verb == "binary":
            size = int(arg)
            await ws.send((bytes(range(251)) * (size // 251 + 1))[:size])
        elif verb == "split":
            # One unmasked text frame with a 64-bit length, written in two parts.
            size = int(arg)
            frame = bytes([0x81, 127]) + size.to_bytes(8, "big") + b"x" * size
            half = 10 + size // 2
            ws.transport.write(frame[:half])
            await ws.recv()
            ws.transport.write(frame[half:])

    async def ws_handler(ws, path=None):
        if args.mode == "command":
            try:
                async for text in ws:
                    await command(ws, text)
            except websockets.ConnectionClosed:
                pass
            return
        if args.mode == "ping":
            await ws.ping()
        elif args.mode == "binary":
            await ws.send(b"\x01\x02")
        elif args.mode == "close":
            await ws.close()
            return
        try:
            async for _ in ws:
                if args.mode == "reply":
                    await ws.send(args.reply)
                elif args.mode == "padded":
                    await ws.send(padded_reply)
        except websockets.ConnectionClosed:
            pass

    padded_reply = ""
    if args.mode == "padded":
        head = args.reply.rstrip()
        if not head.endswith("}"):
            raise SystemExit("--reply must be a JSON object")
        head = head[:-1] + (',"pad":[' if head[:-1].strip() != "{" else '"pad":[')
        count = max(1, (args.size - len(head) - 2 + 1) // 3)
        padded_reply = head + "{}," * (count - 1) + "{}]}"

    raw = {"silent": silent, "http": http, "drop": drop}
    if args.mode in raw:
        server = await asyncio.start_server(raw[args.mode], "127.0.0.1", args.port)
    else:
        server = await websockets.serve(
            ws_handler, "127.0.0.1", args.port, ping_interval=None, ssl=tls, max_size=None if tls else 2**20
        )
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    if args.stdin_lifetime:
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.buffer.read)
        return
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
