#!/usr/bin/python3
"""Stands in for dpkg-deb in front of the real one: fake_dpkg_deb.py RECORD [dpkg-deb arguments...]

Appends one JSON line {"argv": [...], "path": the package file it was given resolved, "owner": that
file's uid} to RECORD, then runs /usr/bin/dpkg-deb with the arguments and exits with its code."""
import json
import os
import subprocess
import sys

record, args = sys.argv[1], sys.argv[2:]
package = args[1] if len(args) > 1 and args[0] in ("-f", "--field") else None
entry = {"argv": args, "path": None, "owner": None}
if package is not None:
    entry["path"] = os.path.realpath(package)
    try:
        entry["owner"] = os.stat(package).st_uid
    except OSError:
        pass
with open(record, "a") as out:
    out.write(json.dumps(entry) + "\n")
sys.exit(subprocess.run(["/usr/bin/dpkg-deb"] + args).returncode)
