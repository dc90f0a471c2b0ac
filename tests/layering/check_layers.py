#!/usr/bin/python3
"""Checks the include lines of core/ and app/ against the area order of core/layers.txt, and that
each file's namespace follows its folder.

Usage: check_layers.py <source root> [<table>]
An include is found as the compiler finds it: beside the including file first ("../ws/a.hpp"), then
from the root. Prints one line per include that runs up the order (file:line, what it includes, why) and per
namespace that is not its folder's, and exits 1; exits 0 when every include of a project header
stays in its area or goes down the order and every namespace follows its folder.

A file under core/<area>/ defines its names in corvane::<area> or a namespace inside it, a file
under app/ in corvane::app or inside it; core/base is the root namespace corvane and its own
namespaces below it (corvane::codec, corvane::text). A block that only declares names ahead
(`namespace corvane::hub { class HubState; }`) may name any namespace. A table line
`namespace <file>... -> <namespace>` lets those files define in that namespace as well.

An area may list its sub-areas (the folders under core/<area>/), indented under its name, lowest
first: then the same rule holds inside the area. Files at the area's top level come after all of its
sub-areas, and every folder of such an area must be listed.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from source_scan import project_includes  # noqa: E402

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".ipp", ".cpp.in", ".hpp.in")


def read_table(path):
    """The area order (name -> rank), each split area's sub-area order (area -> {name -> rank}),
    the allowed exceptions {(file, area or area/sub-area)} and the namespace exceptions
    {(file, namespace)}."""
    ranks, subs, allowed, namespaces = {}, {}, set(), set()
    last = None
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
            elif words[0] == "namespace":
                if len(words) < 4 or words[-2] != "->" or not words[-1].startswith("corvane"):
                    sys.exit(f"{path}:{number}: expected 'namespace <file>... -> corvane::<name>'")
                for name in words[1:-2]:
                    namespaces.add((name, words[-1]))
            elif len(words) != 1 or "/" in words[0]:
                sys.exit(f"{path}:{number}: expected one area name per line")
            elif raw[:1].isspace():
                if last is None:
                    sys.exit(f"{path}:{number}: sub-area '{words[0]}' comes before any area")
                order = subs.setdefault(last, {})
                if words[0] in order:
                    sys.exit(f"{path}:{number}: sub-area '{last}/{words[0]}' is listed twice")
                order[words[0]] = len(order)
            else:
                if words[0] in ranks:
                    sys.exit(f"{path}:{number}: area '{words[0]}' is listed twice")
                ranks[words[0]] = len(ranks)
                last = words[0]
    for _, name in allowed:
        area, _, sub = name.partition("/")
        if area not in ranks or (sub and sub not in subs.get(area, {})):
            sys.exit(f"{path}: exception names the unknown area '{name}'")
    return ranks, subs, allowed, namespaces


NAMESPACE_BLOCK = re.compile(r"\bnamespace\s+(corvane(?:::\w+)*)\s*\{")
DECLARED_AHEAD = re.compile(
    r"^(?:template\s*<[^;{}]*>\s*)?(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+\w+" r"(?:\s*:\s*[\w:]+)?$"
)


def code_of(text):
    """The text without comments, string and character literals (their braces are no code)."""
    text = re.sub(r'R"(\w*)\(.*?\)\1"', '""', text, flags=re.S)
    return re.sub(
        r'//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'',
        lambda m: "" if m.group(0).startswith("/") else '""',
        text,
        flags=re.S,
    )


def defining_namespaces(text):
    """(line, namespace) of each outermost corvane namespace block that defines something: not only
    names declared ahead."""
    code = code_of(text)
    found, at = [], 0
    while True:
        match = NAMESPACE_BLOCK.search(code, at)
        if not match:
            return found
        depth, end = 1, match.end()
        while end < len(code) and depth:
            depth += {"{": 1, "}": -1}.get(code[end], 0)
            end += 1
        body = code[match.end() : end - 1]
        statements = [part.strip() for part in body.split(";") if part.strip()]
        if any(not DECLARED_AHEAD.match(" ".join(part.split())) for part in statements):
            found.append((code.count("\n", 0, match.start()) + 1, match.group(1)))
        at = end


def namespace_problems(relative, text, own, ranks, namespaces):
    """A line per namespace of this file (of area `own`) that its folder does not give it."""
    problems = []
    for number, name in defining_namespaces(text):
        if (relative, name) in namespaces:
            continue
        parts = name.split("::")
        if own == "base":
            if len(parts) == 1 or parts[1] not in ranks:
                continue
            expected = "corvane or a namespace of its own below it"
        else:
            if parts[1:2] == [own]:
                continue
            expected = f"corvane::{own}"
        problems.append(f"{relative}:{number}: namespace {name} in the folder of {expected}")
    return problems


def area_of(relative):
    """'app' for app/..., the folder under core/ for core/<area>/..., None for anything else."""
    parts = relative.split("/")
    if parts[0] == "app":
        return "app"
    if parts[0] == "core" and len(parts) > 2:
        return parts[1]
    return None


def sub_area_of(relative, subs):
    """The sub-area of a file of a split area: its folder under core/<area>/, or None at the top."""
    parts = relative.split("/")
    if parts[0] != "core" or len(parts) < 4 or parts[1] not in subs:
        return None
    return parts[2]


def check_inside(relative, target, area, order):
    """The problem of an include between two files of one split area, or None."""
    own, other = sub_area_of(relative, {area: order}), sub_area_of(target, {area: order})
    if other is not None and other not in order:
        return f"includes {target}: sub-area '{area}/{other}' has no place in the table"
    if own is None or own == other:
        return None
    if other is None:
        return (
            f"includes {target}: {area}/{own} may not include the top level of {area} (it comes after every sub-area)"
        )
    if order[other] > order[own]:
        return (
            f"includes {target}: {area}/{own} may not include {area}/{other} "
            f"({other} comes after {own} in the order of {area})"
        )
    return None


def check(root, table):
    ranks, subs, allowed, namespaces = read_table(table)
    table_name = os.path.relpath(table, root)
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
                    problems.append(f"{relative}: area '{own}' has no place in {table_name}")
                    continue
                own_sub = sub_area_of(relative, subs)
                if own_sub is not None and own_sub not in subs[own]:
                    problems.append(f"{relative}: sub-area '{own}/{own_sub}' has no place in {table_name}")
                    continue
                with open(path, encoding="utf-8", errors="replace") as source:
                    text = source.read()
                problems.extend(namespace_problems(relative, text, own, ranks, namespaces))
                for number, target in project_includes(root, relative, text, ("core", "app")):
                    other = area_of(target)
                    if other is None:
                        continue
                    if other == own:
                        if own not in subs:
                            continue
                        problem = check_inside(relative, target, own, subs[own])
                        other_sub = sub_area_of(target, subs)
                        exception = (relative, f"{own}/{other_sub}" if other_sub else own)
                        if problem and exception not in allowed:
                            problems.append(f"{relative}:{number}: {problem}")
                    elif other not in ranks:
                        problems.append(
                            f"{relative}:{number}: includes {target}: area '{other}' has no place in the table"
                        )
                    elif ranks[other] > ranks[own] and (relative, other) not in allowed:
                        problems.append(
                            f"{relative}:{number}: includes {target}: {own} may not include {other} "
                            f"({other} comes after {own} in the area order)"
                        )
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
        print(
            f"{len(problems)} include(s) against the area order or namespace(s) off their folders "
            f"({os.path.relpath(table, root)})"
        )
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
