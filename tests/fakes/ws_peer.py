"""Peers on a loopback port for the local API server tests.

Usage: ws_peer.py MODE [--port N] [--ignore-term] [--reply JSON]
Prints "PORT <n>" once listening, then serves until killed.

Modes:
  silent   accepts TCP and never answers
  http     answers every request with a plain HTTP 200 (no upgrade)
  drop     accepts TCP and closes at once
  ping     WebSocket: sends a ping first
  binary   WebSocket: sends a binary message first
  close    WebSocket: closes right after the upgrade
  reply    WebSocket: answers each message with the --reply text
"""
import argparse
import asyncio
import signal
import sys

import websockets


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ignore-term", action="store_true")
    parser.add_argument("--reply", default="")
    args = parser.parse_args()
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

    async def ws_handler(ws, path=None):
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
        except websockets.ConnectionClosed:
            pass

    raw = {"silent": silent, "http": http, "drop": drop}
    if args.mode in raw:
        server = await asyncio.start_server(raw[args.mode], "127.0.0.1", args.port)
    else:
        server = await websockets.serve(ws_handler, "127.0.0.1", args.port, ping_interval=None)
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
