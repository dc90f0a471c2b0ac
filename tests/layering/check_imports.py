#!/usr/bin/python3
"""Checks that the page's JavaScript modules import each other without a circle.

Usage: check_imports.py <page folder>
Reads every .js file below the folder, follows its relative static imports (import ... from './x.js',
import './x.js', export ... from './x.js') and prints each circle it finds, as the chain of files
that closes it, and exits 1; exits 0 when the import graph has no circle. Dynamic import() is not
followed: it loads nothing at module evaluation.
"""
import os
import re
import sys

# The specifier of a static import or re-export; the statement may span lines.
IMPORT = re.compile(r"""^\s*(?:import|export)\b[^;'"(]*?(?:\bfrom\s*)?(['"])(\.{1,2}/[^'"]+)\1""", re.M | re.S)
COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)


def imports_of(text):
    """The relative specifiers a module's text imports, in order."""
    return [m.group(2) for m in IMPORT.finditer(COMMENT.sub("", text))]


def graph(folder):
    """{module: [modules it imports]}, with paths relative to `folder`; only .js files are nodes."""
    edges = {}
    for top, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(".js"):
                continue
            path = os.path.join(top, name)
            own = os.path.relpath(path, folder).replace(os.sep, "/")
            with open(path, encoding="utf-8") as source:
                specifiers = imports_of(source.read())
            targets = []
            for spec in specifiers:
                target = os.path.normpath(os.path.join(os.path.dirname(path), spec))
                if target.endswith(".js"):
                    targets.append(os.path.relpath(target, folder).replace(os.sep, "/"))
            edges[own] = targets
    return edges


def circles(edges):
    """One closing chain per import circle: each back edge of a depth-first walk, as the path from
    the module it returns to, round to that module again."""
    found, state, stack = [], {}, []

    def walk(node):
        state[node] = "open"
        stack.append(node)
        for target in edges.get(node, []):
            if state.get(target) == "open":
                found.append(stack[stack.index(target) :] + [target])
            elif target not in state:
                walk(target)
        stack.pop()
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            walk(node)
    return found


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    found = circles(graph(argv[1]))
    for chain in found:
        print("import circle: " + " -> ".join(chain))
    if found:
        print(f"{len(found)} import circle(s) among the page's modules")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
