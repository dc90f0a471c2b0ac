"""What the checks of the code's text share: the walk over the source files, the code of a file with its
comments blanked, its brace blocks, and the allowlist of places a check lets pass, each with its reason.

An allowlist is a text file of entries, one a line:
    <file> <key>  -- <reason>
`<file>` is a path relative to the source root, `<key>` says which finding of that file passes (each
check says what its key is), and the reason after " -- " says why; a line without a reason, an entry
naming no file of the tree, or an entry that lets nothing pass is itself a problem, so that the list
stays short and true. "#" starts a comment line.
"""
import bisect
import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".ipp", ".cpp.in", ".hpp.in")
# The program's own code, then the code that only serves it (its tests, benchmarks and tools).
PRODUCT_TOPS = ("core", "app", "updater-service")
SUPPORT_TOPS = ("tests", "bench", "tools")


def source_files(root, tops, suffixes=SOURCE_SUFFIXES):
    """(relative path, text) of every source file below the folders `tops` of `root`, in a stable order."""
    for top in tops:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(suffixes):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as source:
                    yield os.path.relpath(path, root).replace(os.sep, "/"), source.read()


LEXEME = re.compile(
    r'(?P<raw>R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)")'
    r'|(?P<string>"(?:[^"\\\n]|\\.)*")'
    r"|(?P<char>'(?:[^'\\\n]|\\.)*')"
    r"|(?P<line>//[^\n]*)"
    r"|(?P<block>/\*.*?\*/)",
    re.S,
)


def _blank(text):
    """The text with every character but line ends replaced by a blank: offsets and lines stay."""
    return re.sub(r"[^\n]", " ", text)


def code_and_skeleton(text):
    """The text with comments blanked (`code`: string and character literals kept), and the same with
    the literals' insides blanked too (`skeleton`: only code, for matching braces and names). Both have
    the text's length and lines."""
    code, skeleton, at = [], [], 0
    for match in LEXEME.finditer(text):
        code.append(text[at : match.start()])
        skeleton.append(text[at : match.start()])
        lexeme = match.group(0)
        if match.group("line") or match.group("block"):
            code.append(_blank(lexeme))
            skeleton.append(_blank(lexeme))
        else:
            code.append(lexeme)
            quote = lexeme.index('"') if '"' in lexeme else lexeme.index("'")
            skeleton.append(lexeme[: quote + 1] + _blank(lexeme[quote + 1 : -1]) + lexeme[-1])
        at = match.end()
    code.append(text[at:])
    skeleton.append(text[at:])
    return "".join(code), "".join(skeleton)


def skeleton_of(text):
    """Only the code of a text: comments and the insides of literals blanked, lines kept."""
    return code_and_skeleton(text)[1]


class Blocks:
    """The brace blocks of a skeleton: the innermost block around an offset, and line numbers."""

    def __init__(self, skeleton):
        self.spans, stack = [], []
        for at, char in enumerate(skeleton):
            if char == "{":
                stack.append(at)
            elif char == "}" and stack:
                self.spans.append((stack.pop(), at + 1))
        self.spans.extend((start, len(skeleton)) for start in stack)
        self.spans.sort()
        self.lines = [at for at, char in enumerate(skeleton) if char == "\n"]
        self.length = len(skeleton)

    def around(self, at):
        """(start, end) of the innermost block holding offset `at`; the whole file outside any."""
        best = (0, self.length)
        for start, end in self.spans:
            if start > at:
                break
            if start <= at < end and start >= best[0]:
                best = (start, end)
        return best

    def line_of(self, at):
        return bisect.bisect_left(self.lines, at) + 1


QUOTED_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)


def project_includes(root, relative, text, tops=PRODUCT_TOPS):
    """(line, path from the root) of each quoted include of `relative` that names a file of the
    folders `tops`, found as the compiler finds it: beside the including file first (also with
    "../"), then from the root, the one include folder the program has. An include from the root
    counts when it names one of `tops` whether or not the file is there."""
    here = os.path.dirname(relative)
    found = []
    for match in QUOTED_INCLUDE.finditer(text):
        written = match.group(1)
        beside = os.path.normpath(os.path.join(here, written)).replace(os.sep, "/")
        if not beside.startswith("../") and os.path.isfile(os.path.join(root, beside)):
            target = beside
        else:
            target = os.path.normpath(written).replace(os.sep, "/")
        if target.split("/", 1)[0] in tops and "/" in target:
            found.append((text.count("\n", 0, match.start()) + 1, target))
    return found


def read_allowlist(path):
    """{(file, key): reason} of an allowlist, and the problems of its lines."""
    entries, problems = {}, []
    with open(path, encoding="utf-8") as table:
        for number, raw in enumerate(table, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            where, _, reason = line.partition(" -- ")
            words = where.split()
            if len(words) != 2 or not reason.strip():
                problems.append(f"{os.path.basename(path)}:{number}: expected '<file> <key>  -- <reason>'")
                continue
            if tuple(words) in entries:
                problems.append(f"{os.path.basename(path)}:{number}: '{where.strip()}' is listed twice")
                continue
            entries[tuple(words)] = reason.strip()
    return entries, problems


def unused_entries(path, entries, used, root):
    """A problem per allowlist entry that names no file or let nothing pass."""
    problems = []
    for file, key in sorted(set(entries) - used):
        if not os.path.isfile(os.path.join(root, file)):
            problems.append(f"{os.path.basename(path)}: '{file} {key}' names no file of the tree")
        else:
            problems.append(f"{os.path.basename(path)}: '{file} {key}' lets nothing pass; remove it")
    return problems


def exit_with(problems):
    """Prints each problem on a line of its own and ends the check: 1 when there is any, else 0."""
    for problem in problems:
        print(problem)
    sys.exit(1 if problems else 0)
