#!/usr/bin/python3
"""Checks that what the documents name in backticks exists: paths, configuration keys, code names.

Usage: check_doc_paths.py <source root> <document relative to the root>...
Each backtick span outside fenced blocks is judged by its first word:
- A path: it starts with core/, app/, tests/, scripts/, bench/, updater-service/, tools/, docs/,
  cmake/ or .ci/, or names a Markdown file (a bare name such as README.md is at the root). It
  passes when it names a file or folder, when it is a module name (the path plus .hpp or .cpp
  exists), or, with a placeholder (<area>) or a * in it, when at least one path matches.
- A configuration key: `[table] key` or `[[table]] key` (a table of config.toml, dotted for a
  sub-table) or the table alone. It passes when docs/configuration.md, which the configuration_doc
  test keeps equal to the code's field tables, lists that key in that table.
- A code name: a bare snake_case or UPPER_SNAKE identifier with an underscore (a key, function,
  test target, environment variable, error code). It passes when it is a configuration key or a word
  of some file of the code (core/, app/, updater-service/, tests/, scripts/, bench/, tools/, cmake/,
  .ci/, CMakeLists.txt); the documents themselves do not count.
Prints one line per span that fails (document:line: what) and exits 1 when any does.
"""
import glob
import os
import re
import sys

PREFIXES = ("core/", "app/", "tests/", "scripts/", "bench/", "updater-service/", "tools/", "docs/", "cmake/", ".ci/")
CODE_FOLDERS = ("core", "app", "updater-service", "tests", "scripts", "bench", "tools", "cmake", ".ci")
CODE_FILES = ("CMakeLists.txt",)
SPAN = re.compile(r"`([^`\n]+)`")
PLACEHOLDER = re.compile(r"<[^<>/]*>")
KEY_SPAN = re.compile(r"^(\[\[?)([a-z0-9_.]+)(\]\]?)(?: ([a-z0-9_]+))?$")
IDENTIFIER = re.compile(r"^(?=[A-Za-z0-9_]*_)(?:[a-z][a-z0-9_]*|[A-Z][A-Z0-9_]*)$")
WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
MARKDOWN = re.compile(r"^[A-Za-z0-9_.-]+\.md$")
REFERENCE = "docs/configuration.md"
HEADING = re.compile(r"^### (.*)$")
HEADER = re.compile(r"`([^`]+)`")
ROW = re.compile(r"^\| `([a-z0-9_]+)` \|")
# Files whose words say nothing about the code: fixtures and data far larger than any source file.
LARGEST_SOURCE = 2 * 1024 * 1024


def spans(text):
    """(line number, span) for every backtick span of a Markdown text, fenced blocks left out."""
    found, fenced = [], False
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        for span in SPAN.findall(line):
            found.append((number, span))
    return found


def named_paths(text):
    """(line number, path) for every path span of a Markdown text."""
    found = []
    for number, span in spans(text):
        words = span.split()
        if words and (words[0].startswith(PREFIXES) or MARKDOWN.match(words[0])):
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


def configuration_keys(root):
    """{table: set of keys} of the generated reference; table "" is the top level, "[[x]]" a list."""
    tables = {}
    path = os.path.join(root, REFERENCE)
    if not os.path.isfile(path):
        return tables
    current = []
    with open(path, encoding="utf-8") as source:
        for line in source:
            heading = HEADING.match(line)
            if heading:
                title = heading.group(1)
                current = [""] if title == "Top level" else HEADER.findall(title)
                for table in current:
                    tables.setdefault(table, set())
                continue
            row = ROW.match(line)
            if row:
                for table in current:
                    tables[table].add(row.group(1))
    return tables


def code_words(root):
    """Every identifier-like word of the code's text files."""
    words = set()
    paths = [os.path.join(root, name) for name in CODE_FILES]
    for folder in CODE_FOLDERS:
        for base, dirs, files in os.walk(os.path.join(root, folder)):
            dirs[:] = [d for d in dirs if d not in ("node_modules", "__pycache__")]
            paths.extend(os.path.join(base, name) for name in files)
    for path in paths:
        try:
            if os.path.getsize(path) > LARGEST_SOURCE:
                continue
            with open(path, "rb") as source:
                data = source.read()
        except OSError:
            continue
        if b"\0" in data:
            continue
        words.update(WORD.findall(data.decode("utf-8", "replace")))
    return words


class Checker:
    def __init__(self, root):
        self.root = root
        self.keys = configuration_keys(root)
        self.all_keys = set().union(*self.keys.values()) if self.keys else set()
        self._words = None

    def words(self):
        if self._words is None:
            self._words = code_words(self.root)
        return self._words

    def problem(self, span):
        """What is wrong with one span, or None."""
        words = span.split()
        if not words:
            return None
        if words[0].startswith(PREFIXES) or MARKDOWN.match(words[0]):
            return None if path_exists(self.root, words[0]) else f"{words[0]} does not exist"
        key = KEY_SPAN.match(span)
        if key and (key.group(1) == "[") == (key.group(3) == "]"):
            opening, table, _, name = key.groups()
            header = f"{opening}{table}{opening.replace('[', ']')}"
            if header not in self.keys:
                return f"{header} is no table of config.toml ({REFERENCE})"
            if name and name not in self.keys[header]:
                return f"{header} has no key {name} ({REFERENCE})"
            return None
        if IDENTIFIER.match(span) and span not in self.all_keys and span not in self.words():
            return f"{span} is named nowhere in the code"
        return None


def problems(root, document, checker=None):
    checker = checker or Checker(root)
    with open(os.path.join(root, document), encoding="utf-8") as source:
        text = source.read()
    found = []
    for number, span in spans(text):
        what = checker.problem(span)
        if what:
            found.append((number, what))
    return found


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__.strip().splitlines()[2])
    root, documents = argv[1], argv[2:]
    checker = Checker(root)
    failed = False
    for document in documents:
        for number, what in problems(root, document, checker):
            print(f"{document}:{number}: {what}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
