#!/usr/bin/python3
"""Stands in for pkexec: fake_pkexec.py RECORD EXIT_CODE PROGRAM [arguments...]

Writes the JSON list [PROGRAM, arguments...] to RECORD. With a number for EXIT_CODE it runs nothing
and exits with it. With "run" it plays the administrator who approves: it renames FROM onto TO
first when FAKE_PKEXEC_SWAP is "FROM:TO" (what any process of the user can do while the prompt is
open), then runs PROGRAM as pkexec does (PKEXEC_UID set to the caller's uid) and exits with its
exit code."""
import json
import os
import subprocess
import sys

record, code, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
with open(record + ".tmp", "w") as out:
    json.dump(argv, out)
os.rename(record + ".tmp", record)
if code != "run":
    sys.exit(int(code))
swap = os.environ.get("FAKE_PKEXEC_SWAP")
if swap:
    source, target = swap.split(":", 1)
    os.rename(source, target)
environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "PKEXEC_UID": str(os.getuid())}
sys.exit(subprocess.run(argv, env=environment).returncode)
