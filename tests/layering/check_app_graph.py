#!/usr/bin/python3
"""Checks that the modules of app/ include each other in one direction only: drawn with each module
above what it includes, no include runs back up.

Usage: check_app_graph.py <source root>
A module is a .hpp/.cpp pair (app/commands/scale_commands); a module's files may include each
other. An include is found as the compiler finds it: beside the including file first
(`#include "scale_commands.hpp"`), then from the root. Prints each circle of modules that include
one another: the include that closes it (each include that lies on every loop of the circle, so
that the graph has no circle without it) and its shortest loop, and exits 1; exits 0 when the graph
has no circle.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from collections import deque  # noqa: E402

from source_scan import exit_with, project_includes, source_files  # noqa: E402


def module_of(path):
    return re.sub(r"\.(?:hpp|cpp|h|cc)(?:\.in)?$", "", path)


def graph(root):
    """{module: {module it includes: (file, line) of the first such include}}."""
    edges = {}
    for relative, text in source_files(root, ("app",)):
        own = module_of(relative)
        targets = edges.setdefault(own, {})
        for line, target in project_includes(root, relative, text, ("app",)):
            other = module_of(target)
            if other != own and other not in targets:
                targets[other] = (relative, line)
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


def shortest_path(edges, inside, start, goal):
    """The modules of a shortest path of includes from `start` to another module `goal`, inside `inside`."""
    before = {start: None}
    queue = deque([start])
    while queue:
        node = queue.popleft()
        if node == goal:
            break
        for other in sorted(edges.get(node, {})):
            if other in inside and other not in before:
                before[other] = node
                queue.append(other)
    path = [goal]
    while path[-1] != start:
        path.append(before[path[-1]])
    return path[::-1]


def has_loop(edges, inside, without):
    """Whether the modules of `inside` still include one another in a circle without one include."""
    state = {}

    def visit(node):
        state[node] = 1
        for other in edges.get(node, {}):
            if other not in inside or (node, other) == without:
                continue
            if state.get(other) == 1 or (other not in state and visit(other)):
                return True
        state[node] = 2
        return False

    return any(node not in state and visit(node) for node in sorted(inside))


def closing_includes(edges, members):
    """The includes of a circle that lie on every one of its loops: without any one of them, it has none."""
    inside = set(members)
    return [
        (module, other)
        for module in members
        for other in sorted(edges[module])
        if other in inside and not has_loop(edges, inside, (module, other))
    ]


def described(edges, module, other):
    path, line = edges[module][other]
    return f"{path}:{line}: includes {other}"


def check(root):
    edges = graph(root)
    problems = []
    for members in circles(edges):
        inside = set(members)
        problems.append(f"modules that include one another: {', '.join(members)}")
        closing = closing_includes(edges, members)
        if closing:
            label = "the include that closes the circle" if len(closing) == 1 else "each of these closes it alone"
            problems.append(f"  {label}:")
            problems.extend(f"    {described(edges, module, other)}" for module, other in closing)
            first, back = closing[0]
            loop = [first] + shortest_path(edges, inside, back, first)
        else:
            problems.append("  no one include closes it: it has loops apart")
            loops = [
                [module] + shortest_path(edges, inside, other, module)
                for module in members
                for other in sorted(edges[module])
                if other in inside
            ]
            loop = min(loops, key=len)
        problems.append("  its shortest loop:")
        problems.extend(f"    {described(edges, a, b)}" for a, b in zip(loop, loop[1:]))
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_app_graph.py <source root>")
    exit_with(check(sys.argv[1]))


if __name__ == "__main__":
    main()
