"""What the tree checks share: walking the C++ sources and reading their code without comments and
literals, line numbers kept."""
import os
import re

CPP_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".ipp", ".cpp.in", ".hpp.in")
# The program's own code, then the code that only serves it (its tests, benchmarks and tools).
PRODUCT_TOPS = ("core", "app", "updater-service")
SUPPORT_TOPS = ("tests", "bench", "tools")

_LITERAL_OR_COMMENT = re.compile(
    r'R"(?P<delim>[^()\\\s"]{0,16})\(.*?\)(?P=delim)"'
    r'|//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'',
    re.S,
)


def blank_code(text):
    """The text with comments removed and string and character literals emptied ("" and ''), every
    line break kept so that line numbers still hold."""

    def keep_lines(match):
        found = match.group(0)
        breaks = "\n" * found.count("\n")
        if found.startswith("/"):
            return " " + breaks
        quote = "'" if found.startswith("'") else '"'
        return quote + quote + breaks

    return _LITERAL_OR_COMMENT.sub(keep_lines, text)


def sources(root, tops):
    """(relative path, text) of every C++ source below the given top folders, in a stable order."""
    for top in tops:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "build") and not d.startswith("."))
            for name in sorted(files):
                if not name.endswith(CPP_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as source:
                    yield os.path.relpath(path, root).replace(os.sep, "/"), source.read()


def read_allowlist(path):
    """{entry: reason} from a list file: one entry per line, then ' -- ' and why it is allowed.
    Blank lines and lines starting with # are skipped; an entry without a reason is an error."""
    entries = {}
    if not os.path.exists(path):
        return entries
    with open(path, encoding="utf-8") as listing:
        for number, raw in enumerate(listing, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            entry, sep, reason = line.partition(" -- ")
            if not sep or not reason.strip():
                raise SystemExit(f"{path}:{number}: an entry needs ' -- ' and its reason")
            entries[entry.strip()] = reason.strip()
    return entries
