#!/usr/bin/python3
"""Stands in for pkexec: fake_pkexec.py RECORD EXIT_CODE PROGRAM [arguments...]

Writes the JSON list [PROGRAM, arguments...] to RECORD (it runs nothing) and exits with EXIT_CODE."""
import json
import os
import sys

record, code, argv = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
with open(record + ".tmp", "w") as out:
    json.dump(argv, out)
os.rename(record + ".tmp", record)
sys.exit(code)
