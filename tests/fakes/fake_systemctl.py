#!/usr/bin/python3
"""Stands in for systemctl: fake_systemctl.py RECORD ACTIVE [systemctl arguments...]

Appends one JSON line {"argv": [...]} to RECORD per call. "is-active" exits 0 when ACTIVE is
"active", else 3; every other command exits 0."""
import json
import sys

record, active, args = sys.argv[1], sys.argv[2], sys.argv[3:]
with open(record, "a") as out:
    out.write(json.dumps({"argv": args}) + "\n")
if args and args[0] == "is-active":
    sys.exit(0 if active == "active" else 3)
sys.exit(0)
