#!/usr/bin/python3
"""Stands in for systemd-run: fake_systemd_run.py RECORD EXIT_CODE [systemd-run arguments...]

Writes {"argv": [...the systemd-run arguments...], "env": {...}, "seen": ...} to RECORD; with
EXIT_CODE 0 it starts the program after "--" in the folder of --working-directory= and does not
wait for it. RECORD may be "RECORD::WATCHED": "seen" then holds the text of the file WATCHED at the
moment of the start (null when there is none), what the started program would find."""
import json
import os
import subprocess
import sys

record, code, args = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
seen = None
if "::" in record:
    record, watched = record.split("::", 1)
    if os.path.isfile(watched):
        with open(watched) as f:
            seen = f.read()
with open(record + ".tmp", "w") as out:
    json.dump({"argv": args, "env": dict(os.environ), "seen": seen}, out)
os.rename(record + ".tmp", record)
if code == 0 and "--" in args:
    program = args[args.index("--") + 1 :]
    cwd = next((a.split("=", 1)[1] for a in args if a.startswith("--working-directory=")), None)
    subprocess.Popen(
        program,
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
sys.exit(code)
