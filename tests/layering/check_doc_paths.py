#!/usr/bin/python3
"""Checks that every repository path a document names in backticks exists.

Usage: check_doc_paths.py <source root> <document relative to the root>
A backtick span whose first word starts with core/, app/, tests/, scripts/, bench/ or
updater-service/ is a path. It passes when it names a file or folder, when it is a module name
(the path plus .hpp or .cpp exists), or, with a placeholder (<area>) or a * in it, when at least
one path matches. Prints one line per path that does not (document:line: path) and exits 1.
"""
import glob
import os
import re
import sys

PREFIXES = ("core/", "app/", "tests/", "scripts/", "bench/", "updater-service/")
SPAN = re.compile(r"`([^`\n]+)`")
PLACEHOLDER = re.compile(r"<[^<>/]*>")


def named_paths(text):
    """(line number, path) for every path span of a Markdown text, fenced blocks left out."""
    found, fenced = [], False
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        for span in SPAN.findall(line):
            words = span.split()
            if words and words[0].startswith(PREFIXES):
                found.append((number, words[0]))
    return found


def path_exists(root, path):
    pattern = PLACEHOLDER.sub("*", path)
    if "*" in pattern:
        return bool(glob.glob(os.path.join(root, pattern)))
    full = os.path.join(root, path)
    if os.path.exists(full):
        return True
    return not path.endswith("/") and any(os.path.isfile(full + ext) for ext in (".hpp", ".cpp"))


def missing_paths(root, document):
    with open(os.path.join(root, document), encoding="utf-8") as source:
        text = source.read()
    return [(number, path) for number, path in named_paths(text) if not path_exists(root, path)]


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2])
    root, document = argv[1], argv[2]
    missing = missing_paths(root, document)
    for number, path in missing:
        print(f"{document}:{number}: {path} does not exist")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
