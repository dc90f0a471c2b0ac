#!/usr/bin/python3
"""A stand-in for the measuring helper. Standard library only.

Copy it into a folder of its own (the hub's `sidecar_dir`) together with a scenario file
"scenario.json" there. The scenario maps a sub-command (argv[1]; "*" for any other) to a list of
steps; the n-th call of a sub-command plays its n-th step, and the last step repeats once the list
is used up. Every call is logged as one JSON line in "calls.jsonl" of the same folder:
{"sub", "args" (argv after the script), "script", "cwd", "stdin" (what was waiting on standard
input, null when nothing was), "pid", "step"}.

A step is an object; every key is optional and they act in this order:
  "grandchild": path of a FIFO: a forked child opens it for writing, writes "x" and sleeps an hour
  "wait_for": path: block until that file exists
  "stdout": list of lines, each followed by "\n" ("\r\n" with "crlf": true); a line that is not a
            text is written as compact JSON
  "stdout_raw": text written as it is after the lines
  "out_bytes": that many "a" bytes on standard output
  "stderr": text written as it is to standard error
  "capture_file": written to the path after "--out": a list of [x, y, z] points (null means NaN)
                  as a little-endian float64 (N, 3) .npy file, or "garbage" for bytes that are not
  "capture_mtime": modification time (Unix seconds) given to that file
  "sleep": seconds to sleep
  "exit": exit code (0)

Options are read by position (argv.index), never by an option parser, so values such as "-5" or
"-0.3,0.2" arrive as they were given.
"""
import fcntl
import json
import os
import select
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def pending_stdin():
    try:
        ready, _, _ = select.select([0], [], [], 0)
    except (OSError, ValueError):
        return None
    if not ready:
        return None
    try:
        return os.read(0, 65536).decode("utf-8", "replace")
    except OSError:
        return None


def choose_step(sub):
    with open(os.path.join(HERE, "scenario.json"), encoding="utf-8") as f:
        scenario = json.load(f)
    steps = scenario.get(sub, scenario.get("*", []))
    log_path = os.path.join(HERE, "calls.jsonl")
    # One lock for counting and logging, so that helpers running side by side take turns.
    with open(log_path, "a+", encoding="utf-8") as log:
        fcntl.flock(log, fcntl.LOCK_EX)
        log.seek(0)
        seen = sum(1 for line in log if line.strip() and json.loads(line).get("sub") == sub)
        index = min(seen, len(steps) - 1) if steps else -1
        entry = {
            "sub": sub,
            "args": sys.argv[1:],
            "script": sys.argv[0],
            "cwd": os.getcwd(),
            "stdin": pending_stdin(),
            "pid": os.getpid(),
            "step": index,
        }
        log.write(json.dumps(entry, ensure_ascii=False) + "\n")
        log.flush()
        fcntl.flock(log, fcntl.LOCK_UN)
    return steps[index] if index >= 0 else None


def option_value(name):
    args = sys.argv
    if name in args:
        i = args.index(name)
        if i + 1 < len(args):
            return args[i + 1]
    return None


def write_npy(path, points):
    header = "{'descr': '<f8', 'fortran_order': False, 'shape': (%d, 3), }" % len(points)
    header += " " * ((64 - (10 + len(header) + 1) % 64) % 64) + "\n"
    body = b"".join(struct.pack("<3d", *[float("nan") if v is None else float(v) for v in p]) for p in points)
    with open(path, "wb") as f:
        f.write(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode("latin1") + body)


def start_grandchild(fifo):
    if os.fork() == 0:
        try:
            fd = os.open(fifo, os.O_WRONLY)
            os.write(fd, b"x")
            time.sleep(3600)
        finally:
            os._exit(0)


def main():
    sub = sys.argv[1] if len(sys.argv) > 1 else ""
    step = choose_step(sub)
    if step is None:
        print(json.dumps({"error": "no scenario for " + sub}))
        return 3
    if "grandchild" in step:
        start_grandchild(step["grandchild"])
    if "wait_for" in step:
        while not os.path.exists(step["wait_for"]):
            time.sleep(0.01)
    end = "\r\n" if step.get("crlf") else "\n"
    out = sys.stdout.buffer
    for line in step.get("stdout", []):
        text = line if isinstance(line, str) else json.dumps(line, ensure_ascii=False, separators=(",", ":"))
        out.write((text + end).encode("utf-8"))
    out.write(step.get("stdout_raw", "").encode("utf-8"))
    if step.get("out_bytes"):
        out.write(b"a" * int(step["out_bytes"]))
    out.flush()
    if "stderr" in step:
        sys.stderr.buffer.write(step["stderr"].encode("utf-8"))
        sys.stderr.buffer.flush()
    capture = step.get("capture_file")
    target = option_value("--out")
    if capture is not None and target is not None:
        if capture == "garbage":
            with open(target, "wb") as f:
                f.write(b"not a point cloud")
        else:
            write_npy(target, capture)
        if "capture_mtime" in step:
            os.utime(target, (step["capture_mtime"], step["capture_mtime"]))
    if step.get("sleep"):
        time.sleep(float(step["sleep"]))
    return int(step.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main())
