#!/usr/bin/python3
"""Finds functions of the program (core/, app/, updater-service/) that nothing calls, and seams that
only tests call but whose names do not say so.

Usage: check_dead_code.py <source root> [<allowlist, relative to the root or absolute>]
A function is dead when no file of the tree names it outside the lines that declare or define it. A
function that only files under tests/ name is a test seam and its name ends in `_for_tests`. Benchmarks
and tools count as callers of their own. Names are matched as words of the code without comments and
literals, so a name that is only mentioned in a comment or a string is not a use; overloads share
their name, so one called overload keeps the others. Constructors, destructors and operators are not
judged, nor is an override (its caller is whoever calls through the base, a library among them).
A name that a library calls by convention (an allocator's `construct`, an executor's `execute`) is
listed in dead_code_allow.txt beside this file as `<file> <name>  -- <reason>`. Prints one line per finding and
exits 1; exits 0 when there is none.

Definitions are read with universal-ctags (Debian's universal-ctags).
"""
import collections
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from source_scan import (
    PRODUCT_TOPS,
    SUPPORT_TOPS,
    exit_with,
    read_allowlist,
    skeleton_of,
    source_files,
    unused_entries,
)  # noqa: E402

WORD = re.compile(r"\b[A-Za-z_]\w*\b")
TEST_SUFFIX = "_for_tests"


def declarations(root):
    """{name: [(file, line), ...]} of every function and function prototype of the program."""
    tops = [top for top in PRODUCT_TOPS if os.path.isdir(os.path.join(root, top))]
    if not tops:
        return {}
    done = subprocess.run(
        [
            "ctags",
            "-R",
            "--languages=C++",
            "--langmap=C++:+.hpp.in.cpp.in",
            "--kinds-C++=fp",
            "--fields=+nKZ",
            "--extras=-q",
            "-f",
            "-",
            *tops,
        ],
        cwd=root,
        capture_output=True,
        text=True,
        check=True,
    )
    found = collections.defaultdict(list)
    for row in done.stdout.splitlines():
        if row.startswith("!"):
            continue
        name, path, pattern = row.split("\t", 3)[:3]
        if re.search(r"\boverride\b", pattern):
            continue
        fields = dict(part.split(":", 1) for part in row.split('"\t', 1)[-1].split("\t") if ":" in part)
        scope = fields.get("scope", "").rsplit("::", 1)[-1].rsplit(":", 1)[-1]
        if name.startswith(("operator", "~")) or name == scope or name == "main":
            continue
        found[name].append((path, int(fields["line"])))
    return found


def uses(root, names):
    """{name: {"program": n, "tests": n, "support": n}} counting each name's words in the code outside
    the lines that declare or define it."""
    wanted = {name: set(places) for name, places in names.items()}
    counts = {name: collections.Counter() for name in names}
    for relative, text in source_files(root, PRODUCT_TOPS + SUPPORT_TOPS):
        top = relative.split("/", 1)[0]
        kind = "program" if top in PRODUCT_TOPS else ("tests" if top == "tests" else "support")
        for number, line in enumerate(skeleton_of(text).split("\n"), 1):
            for word in WORD.findall(line):
                places = wanted.get(word)
                if places is not None and (relative, number) not in places:
                    counts[word][kind] += 1
    return counts


def check(root, allowlist):
    allowed, problems = read_allowlist(allowlist)
    used = set()
    names = {}
    for name, places in declarations(root).items():
        if name.startswith("__anon"):
            continue
        listed = {(path, name) for path, _ in places} & set(allowed)
        if listed:
            used |= listed
            continue
        names[name] = places
    counts = uses(root, names)
    problems.extend(unused_entries(allowlist, allowed, used, root))
    for name in sorted(names):
        count = counts[name]
        if count["program"] or count["support"]:
            continue
        # The declaration in a header is where a reader looks first.
        path, line = min(names[name], key=lambda place: (not place[0].endswith((".hpp", ".h")), place))
        if not count["tests"]:
            problems.append(f"{path}:{line}: {name} is defined but nothing calls it")
        elif not name.endswith(TEST_SUFFIX):
            problems.append(f"{path}:{line}: {name} is called by tests only: name it {name}{TEST_SUFFIX} or use it")
    return problems


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    root = os.path.abspath(sys.argv[1])
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dead_code_allow.txt")
    exit_with(check(root, os.path.join(root, sys.argv[2] if len(sys.argv) == 3 else default)))


if __name__ == "__main__":
    main()
