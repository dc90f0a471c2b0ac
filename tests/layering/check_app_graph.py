#!/usr/bin/python3
"""Checks that the modules of app/ include each other in one direction only: drawn with each module
above what it includes, no include runs back up.

Usage: check_app_graph.py <source root>
A module is a .hpp/.cpp pair (app/commands/scale_commands); a module's files may include each
other. Prints each circle of modules that include one another, with the includes that close it,
and exits 1; exits 0 when the graph has no circle.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from source_scan import exit_with, source_files  # noqa: E402

INCLUDE = re.compile(r'^\s*#\s*include\s*"(app/[^"]+)"', re.M)


def module_of(path):
    return re.sub(r"\.(?:hpp|cpp|h|cc)(?:\.in)?$", "", path)


def graph(root):
    """{module: {module it includes: (file, line) of the first such include}}."""
    edges = {}
    for relative, text in source_files(root, ("app",)):
        own = module_of(relative)
        targets = edges.setdefault(own, {})
        for match in INCLUDE.finditer(text):
            other = module_of(match.group(1))
            if other != own and other not in targets:
                targets[other] = (relative, text.count("\n", 0, match.start()) + 1)
    return edges


def circles(edges):
    """The strongly connected sets of more than one module (Tarjan), each sorted."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for other in sorted(edges.get(node, {})):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            members = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                members.append(member)
                if member == node:
                    break
            if len(members) > 1:
                found.append(sorted(members))

    sys.setrecursionlimit(10000)
    for node in sorted(edges):
        if node not in index:
            visit(node)
    return sorted(found)


def check(root):
    edges = graph(root)
    problems = []
    for members in circles(edges):
        inside = set(members)
        problems.append(f"modules that include one another: {', '.join(members)}")
        for module in members:
            for other, (path, line) in sorted(edges[module].items()):
                if other in inside:
                    problems.append(f"  {path}:{line}: includes {other}")
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_app_graph.py <source root>")
    exit_with(check(sys.argv[1]))


if __name__ == "__main__":
    main()
