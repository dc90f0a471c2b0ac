#!/usr/bin/python3
"""Stands in for dpkg: fake_installer.py RECORD BEHAVIOUR [dpkg arguments...]

Writes {"argv": [...the dpkg arguments...], "env": {...}, "pid": N, "package": base64 of the file the
last argument names, or null} to RECORD, prints a line for the installer log, then per BEHAVIOUR:
"exit:N" exits with N, "hang" sleeps until killed."""
import base64
import json
import os
import sys
import time

record, behaviour, args = sys.argv[1], sys.argv[2], sys.argv[3:]
package = None
if args and os.path.isfile(args[-1]):
    with open(args[-1], "rb") as f:
        package = base64.b64encode(f.read()).decode()
with open(record + ".tmp", "w") as out:
    json.dump({"argv": args, "env": dict(os.environ), "pid": os.getpid(), "package": package}, out)
os.rename(record + ".tmp", record)
print("Unpacking quillory-corvane (1.4.2) ...", flush=True)
if behaviour == "hang":
    while True:
        time.sleep(60)
sys.exit(int(behaviour.split(":", 1)[1]))
