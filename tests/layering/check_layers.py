#!/usr/bin/python3
"""Checks the include lines of core/ and app/ against the area order of core/layers.txt.

Usage: check_layers.py <source root> [<table>]
Prints one line per include that runs up the order (file:line, what it includes, why) and exits 1;
exits 0 when every include of a project header stays in its area or goes down the order.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"((?:core|app)/[^"]+)"')
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".ipp", ".cpp.in", ".hpp.in")


def read_table(path):
    """The area order (name -> rank) and the allowed exceptions {(file, area)}."""
    ranks, allowed = {}, set()
    with open(path, encoding="utf-8") as table:
        for number, raw in enumerate(table, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            if words[0] == "allow":
                if len(words) < 4 or words[-2] != "->":
                    sys.exit(f"{path}:{number}: expected 'allow <file>... -> <area>'")
                for name in words[1:-2]:
                    allowed.add((name, words[-1]))
            elif len(words) == 1:
                if words[0] in ranks:
                    sys.exit(f"{path}:{number}: area '{words[0]}' is listed twice")
                ranks[words[0]] = len(ranks)
            else:
                sys.exit(f"{path}:{number}: expected one area name per line")
    for _, area in allowed:
        if area not in ranks:
            sys.exit(f"{path}: exception names the unknown area '{area}'")
    return ranks, allowed


def area_of(relative):
    """'app' for app/..., the folder under core/ for core/<area>/..., None for anything else."""
    parts = relative.split("/")
    if parts[0] == "app":
        return "app"
    if parts[0] == "core" and len(parts) > 2:
        return parts[1]
    return None


def check(root, table):
    ranks, allowed = read_table(table)
    problems = []
    for top in ("core", "app"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, root).replace(os.sep, "/")
                own = area_of(relative)
                if own is None:
                    continue
                if own not in ranks:
                    problems.append(f"{relative}: area '{own}' has no place in {os.path.relpath(table, root)}")
                    continue
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = match.group(1)
                        other = area_of(target)
                        if other is None or other == own:
                            continue
                        if other not in ranks:
                            problems.append(f"{relative}:{number}: includes {target}: area '{other}' has no place in the table")
                        elif ranks[other] > ranks[own] and (relative, other) not in allowed:
                            problems.append(f"{relative}:{number}: includes {target}: {own} may not include {other} "
                                            f"({other} comes after {own} in the area order)")
    return problems


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit(__doc__)
    root = os.path.abspath(argv[1])
    table = argv[2] if len(argv) == 3 else os.path.join(root, "core", "layers.txt")
    problems = check(root, table)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) against the area order of {os.path.relpath(table, root)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
