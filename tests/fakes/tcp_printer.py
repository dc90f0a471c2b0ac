#!/usr/bin/env python3
"""A network label printer on loopback for tests: a raw port that records what it receives.

Start:  python3 tcp_printer.py --record-dir DIR [--stop-reading-after N] [--status-reply HEX [--close-after-status]]
                                [--rcvbuf N]
Ready:  one JSON line on stdout: {"port": <listening port>, "record_dir": "<DIR>"}
Events: then one JSON line per event on stdout:
        {"event": "open", "conn": n}                     a connection was accepted (n counts from 1)
        {"event": "status", "conn": n}                   it received exactly "~HS\\r\\n" and was answered
        {"event": "stopped", "conn": n, "bytes": b}      it stopped reading after b bytes (--stop-reading-after)
        {"event": "closed", "conn": n, "bytes": b}       the peer closed it (or it failed) after b bytes
Files:  DIR/conn-<n>.bin holds the bytes of connection n, written as they arrive.
Stop:   close its standard input.

--status-reply HEX: when a connection's bytes so far are exactly "~HS\\r\\n", send these bytes back once.
Without it the printer never answers. --close-after-status: shut the connection down for writing
right after that answer (with an empty answer the peer reads end-of-stream at once). --stop-reading-after N: read at most N bytes of each connection,
then leave the connection open without reading (a printer that has stopped taking data).
--rcvbuf N: receive buffer of the listening socket, so a stalled printer fills up quickly.
"""
import argparse
import json
import os
import socket
import sys
import tempfile
import threading

STATUS_COMMAND = b"~HS\r\n"
_out_lock = threading.Lock()


def emit(obj):
    with _out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def serve(conn, n, args, record_dir):
    total = 0
    head = b""
    answered = False
    path = os.path.join(record_dir, "conn-%d.bin" % n)
    with conn, open(path, "wb") as record:
        while True:
            want = 65536
            if args.stop_reading_after is not None:
                want = min(want, args.stop_reading_after - total)
                if want <= 0:
                    emit({"event": "stopped", "conn": n, "bytes": total})
                    threading.Event().wait()  # hold the connection open, unread, until the process ends
            try:
                data = conn.recv(want)
            except OSError:
                data = b""
            if not data:
                break
            record.write(data)
            record.flush()
            total += len(data)
            if args.status_reply is not None and not answered and len(head) < len(STATUS_COMMAND) + 1:
                head += data
                if head == STATUS_COMMAND:
                    answered = True
                    conn.sendall(bytes.fromhex(args.status_reply))
                    if args.close_after_status:
                        conn.shutdown(socket.SHUT_WR)
                    emit({"event": "status", "conn": n})
    emit({"event": "closed", "conn": n, "bytes": total})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record-dir")
    parser.add_argument("--stop-reading-after", type=int)
    parser.add_argument("--status-reply")
    parser.add_argument("--close-after-status", action="store_true")
    parser.add_argument("--rcvbuf", type=int)
    args = parser.parse_args()
    record_dir = args.record_dir or tempfile.mkdtemp(prefix="tcp-printer-")

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.rcvbuf:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    emit({"port": listener.getsockname()[1], "record_dir": record_dir})

    def accept_loop():
        n = 0
        while True:
            conn, _ = listener.accept()
            n += 1
            emit({"event": "open", "conn": n})
            threading.Thread(target=serve, args=(conn, n, args, record_dir), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()  # ends when the test closes our standard input
    os._exit(0)


if __name__ == "__main__":
    main()
