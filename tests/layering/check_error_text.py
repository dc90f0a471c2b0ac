#!/usr/bin/python3
"""Checks that no code decides on the words of an error's text: no literal compared with, searched
in or cut off an error's text, message, detail or a status text.

Usage: check_error_text.py <source root> [<allowlist, relative to the root or absolute>]
Reads every source file below core/, app/ and updater-service/ and prints one line per place
(file:line: what) where a literal meets an error text, then exits 1; exits 0 when there is none.

A literal is a string literal, a named constant (kName, also qualified), or a name of the same block
set from an expression holding a string literal (a prefix built with the program's name). It meets a
text in `t.find(L)`, `t.rfind(L)`, `t.starts_with(L)`, `t.ends_with(L)`, `t.contains(L)`,
`t.compare(L)`, `t == L`, `t != L` (either side), or a free `contains(t, L)`, `starts_with(t, L)`,
`ends_with(t, L)`, `contains_any(t, {L, ...})`; in a cut of the text compared with it
(`t.substr(0, n) == L`) or cut by its length (`t.substr(strlen(L))`, `t.erase(0, L.size())`,
`t.remove_prefix(sizeof(L) - 1)`). A regular expression matched against the text (`regex_search(t, …)`,
`regex_match`) is a decision on its words whatever the pattern.

The text `t` is an error text when it is
- a member `.text`, `.message`, `.detail`, `.details`, `.reason`, `.status_text`, or a call
  `.message()`, `.display_text()`, `.detail()`, `.what()`, reached from anything (also `x.error().text`),
  or such an expression under a call with one argument (`text::ascii_lower(e.text)`);
- a name set from an error text in the block that uses it (`const auto text = e.display_text();`,
  `std::string out(status);`), or a parameter named error, error_text, err, message, msg, reason,
  detail, status or status_text;
- a parameter of a function of the same file to which a call of that file passes an error text.

What reads an outside program's output by design (ffmpeg's stderr, the hub's log lines read by the
updater) is let pass by the allowlist (tests/layering/error_text_allowlist.txt), one entry per file
and text expression (`<file> <t as written, without blanks>  -- <reason>`).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from source_scan import Blocks, code_and_skeleton, read_allowlist, source_files, unused_entries  # noqa: E402

TOPS = ("core", "app", "updater-service")
ERROR_MEMBERS = r"(?:text|message|detail|details|reason|status_text)\b(?!\s*\()"
ERROR_CALLS = r"(?:message|display_text|detail|what)\s*\(\s*\)"
MEMBER = re.compile(r"(?:\.|->)\s*(?:" + ERROR_MEMBERS + "|" + ERROR_CALLS + r")\s*$")
ERROR_NAMES = {"error", "error_text", "err", "reason", "status_text", "failure"}
# Names of a status, which may be a state's code (compared as a code) or a status text (searched).
STATUS_NAMES = {"status"}
# A receiver: a chain of names, member accesses and calls without arguments, or one call around one.
CHAIN = r"[A-Za-z_][\w:]*(?:\s*\(\s*\))?(?:\s*(?:\.|->)\s*[A-Za-z_]\w*(?:\s*\(\s*\))?)*"
SEARCHES = r"\s*\.\s*(find|rfind|starts_with|ends_with|contains|compare)\s*\("
METHOD = re.compile(r"(" + CHAIN + r")" + SEARCHES)
# The same on the value of a call with one argument: text::ascii_lower(e.text).find("busy").
WRAPPED_METHOD = re.compile(r"(?<![\w.>])(([A-Za-z_][\w:]*)\s*\(\s*" + CHAIN + r"\s*\))" + SEARCHES)
EQUALS_AFTER = re.compile(r"(" + CHAIN + r")\s*(==|!=)\s*")
EQUALS_BEFORE = re.compile(r"(?:==|!=)\s*(" + CHAIN + r")")
# A cut of a text: its result compared with a literal, or its length a literal's.
CUT = re.compile(r"(" + CHAIN + r")\s*\.\s*(substr|erase|remove_prefix|remove_suffix)\s*\(")
# A regular expression run over a text.
REGEX = re.compile(r"(?<![\w.>])(?:[\w:]*::)?(regex_search|regex_match|PartialMatch|FullMatch)\s*\(")
LITERAL_TOKEN = r'(?:(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*"|(?:[A-Za-z_]\w*::)*[A-Za-z_]\w*)'
LITERAL_LENGTH = re.compile(
    r"(?:\b(?:std::)?(?:strlen|sizeof|size)\s*\(\s*(" + LITERAL_TOKEN + r")\s*\))"
    r"|(?:(" + LITERAL_TOKEN + r")\s*\.\s*(?:size|length)\s*\(\s*\))"
)
FREE = re.compile(r"(?<![\w.>])(?:[\w:]*::)?(contains|contains_any|starts_with|ends_with)\s*\(")
DECLARATION = re.compile(r"(?:auto|std::string|std::string_view|std::u8string)\s*&{0,2}\s*([A-Za-z_]\w*)\s*(?:=|\(|\{)")
FUNCTION = re.compile(
    r"\b([A-Za-z_]\w*)\s*\(([^;{}()]*(?:\([^;{}()]*\)[^;{}()]*)*)\)\s*(?:const\s*)?(?:noexcept\s*)?"
    r"(?:->\s*[\w:<>,\s]+)?\{"
)
KEYWORDS = {"if", "for", "while", "switch", "return", "catch", "sizeof", "decltype", "static_assert"}
CONSTANT = re.compile(r"^(?:[A-Za-z_]\w*::)*k[A-Z]\w*$")
STRING = re.compile(r'^(?:u8|u|U|L)?"')


def arguments(code, open_at):
    """The top-level arguments of the call whose "(" is at `open_at`: [(start, text)], and the end."""
    depth, start, found, at = 0, open_at + 1, [], open_at
    while at < len(code):
        char = code[at]
        if char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
            if depth == 0:
                found.append((start, code[start:at]))
                return found, at + 1
        elif char == "," and depth == 1:
            found.append((start, code[start:at]))
            start = at + 1
        elif char == '"':
            close = re.match(r'"(?:[^"\\\n]|\\.)*"', code[at:])
            if close:
                at += len(close.group(0)) - 1
        at += 1
    return found, len(code)


def compact(text):
    return re.sub(r"\s+", "", text)


class FileScan:
    """The error texts and literals of one file, and the places where they meet."""

    def __init__(self, text, handed=()):
        self.code, self.skeleton = code_and_skeleton(text)
        self.blocks = Blocks(self.skeleton)
        # (block start, block end, name, searched only) of names that hold an error text; a status
        # name may also hold a state's code, which only a search shows to be read as words.
        self.names = set()
        self.literal_names = set()  # (block start, block end, name) of names set from a literal
        self.handed = set()  # (function, argument index, searched only) that some call hands an error text
        self.functions = self._functions()
        self.add_handed(handed)

    def add_handed(self, handed):
        """Takes the calls of other files that hand this file's functions error texts, and follows
        the names they set until no more are found."""
        self.handed |= set(handed)
        while True:
            before = len(self.names)
            self._declarations()
            self._call_parameters()
            if len(self.names) == before:
                break

    def _holds_literal(self, start, end):
        return '"' in self.code[start:end]

    def _statement_end(self, at):
        end = self.skeleton.find(";", at)
        return len(self.skeleton) if end < 0 else end

    def is_error_text(self, expression, at, search=True):
        """Whether `expression` (at offset `at`) is an error text, for a search or (search False) a comparison."""
        expression = expression.strip()
        if MEMBER.search(expression):
            return True
        call = re.fullmatch(r"[A-Za-z_][\w:]*\s*\((.*)\)", expression, re.S)
        if call and "," not in call.group(1) and call.group(1).strip():
            return self.is_error_text(call.group(1), at, search)
        if re.fullmatch(r"[A-Za-z_]\w*", expression):
            return any(
                start <= at < end and name == expression and (search or not only)
                for start, end, name, only in self.names
            )
        return False

    def error_text_in(self, start, end):
        """None when the code between the offsets holds no error text; else whether it holds only
        names that a search alone shows to be words (True) or a sure one (False)."""
        piece, found = self.skeleton[start:end], None
        for match in re.finditer(CHAIN, piece):
            if re.match(r"\s*\(", piece[match.end() :]):
                continue  # a call with arguments: its value is no member of an error
            at = start + match.start()
            if self.is_error_text(match.group(0), at, search=False):
                return False
            if self.is_error_text(match.group(0), at):
                found = True
        return found

    def holds_error_text(self, start, end):
        return self.error_text_in(start, end) is not None

    def _declarations(self):
        # Names set from an error text (one may be set from another: the caller repeats this).
        for match in DECLARATION.finditer(self.skeleton):
            name = match.group(1)
            end = self._statement_end(match.end())
            block = self.blocks.around(match.start())
            held = self.error_text_in(match.end() - 1, end)
            if held is not None:
                self.names.add((match.start(), block[1], name, held))
            elif self._holds_literal(match.end() - 1, end):
                self.literal_names.add((match.start(), block[1], name))

    def _functions(self):
        """{name: [(parameter names, body)]} of the functions this file defines; parameters named
        for an error text hold one in their body."""
        functions = {}
        for match in FUNCTION.finditer(self.skeleton):
            if match.group(1) in KEYWORDS:
                continue
            body = self.blocks.around(match.end() - 1)
            params = []
            for part in match.group(2).split(","):
                words = re.findall(r"[A-Za-z_]\w*", part.split("=")[0])
                params.append(words[-1] if words else "")
            functions.setdefault(match.group(1), []).append((params, body))
            for name in params:
                if name in ERROR_NAMES:
                    self.names.add((body[0], body[1], name, False))
                elif name in STATUS_NAMES:
                    self.names.add((body[0], body[1], name, True))
        return functions

    def calls_handing_error_texts(self):
        """(function, argument index, searched only) of every call of this file that hands an error text."""
        found = set()
        for call in re.finditer(r"(?<![\w.>])([A-Za-z_]\w*)\s*\(", self.skeleton):
            if call.group(1) in KEYWORDS:
                continue
            args, _ = arguments(self.skeleton, call.end() - 1)
            for index, (start, arg) in enumerate(args):
                held = self.error_text_in(start, start + len(arg))
                if held is not None:
                    found.add((call.group(1), index, held))
        return found

    def _call_parameters(self):
        # A parameter that a call (of this file, or of another one: `handed`) hands an error text.
        for name, index, held in self.calls_handing_error_texts() | self.handed:
            for params, body in self.functions.get(name, []):
                if index < len(params) and params[index]:
                    self.names.add((body[0], body[1], params[index], held))

    def is_literal(self, argument, at):
        argument = argument.strip()
        if STRING.match(argument) or CONSTANT.match(argument):
            return True
        if argument.startswith("{"):
            return any(self.is_literal(item, at) for item in argument.strip("{}").split(","))
        if re.fullmatch(r"[A-Za-z_]\w*", argument):
            return any(start <= at < end and name == argument for start, end, name in self.literal_names)
        return False

    def meetings(self):
        """(offset, text expression, what) of every literal compared with, searched in or cut off an error text."""
        found = []
        for match in METHOD.finditer(self.skeleton):
            args, _ = arguments(self.code, match.end() - 1)
            if (
                args
                and self.is_literal(args[0][1], match.start())
                and self.is_error_text(match.group(1), match.start())
            ):
                found.append((match.start(), match.group(1), f".{match.group(2)}({args[0][1].strip()})"))
        for match in WRAPPED_METHOD.finditer(self.skeleton):
            if match.group(2) in KEYWORDS:
                continue
            args, _ = arguments(self.code, match.end() - 1)
            if (
                args
                and self.is_literal(args[0][1], match.start())
                and self.is_error_text(match.group(1), match.start())
            ):
                found.append((match.start(), match.group(1), f".{match.group(3)}({args[0][1].strip()})"))
        for match in FREE.finditer(self.skeleton):
            args, _ = arguments(self.code, match.end() - 1)
            if len(args) >= 2 and self.is_literal(args[1][1], match.start()):
                if self.is_error_text(self.skeleton[args[0][0] : args[0][0] + len(args[0][1])], match.start()):
                    found.append((match.start(), args[0][1].strip(), f"{match.group(1)}(…, {args[1][1].strip()})"))
        for match in CUT.finditer(self.skeleton):
            if not self.is_error_text(match.group(1), match.start()):
                continue
            args, end = arguments(self.code, match.end() - 1)
            shown = ", ".join(arg.strip() for _, arg in args)
            for _, arg in args:
                length = LITERAL_LENGTH.search(arg)
                if length and self.is_literal(length.group(1) or length.group(2), match.start()):
                    found.append((match.start(), match.group(1), f".{match.group(2)}({shown}) by a literal's length"))
                    break
            after = re.match(
                r'\s*(==|!=)\s*((?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*"|(?:[A-Za-z_]\w*::)*k[A-Z]\w*)', self.code[end:]
            )
            before = re.search(
                r'((?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*"|(?:[A-Za-z_]\w*::)*k[A-Z]\w*)\s*(==|!=)\s*$',
                self.code[: match.start()],
            )
            if after:
                found.append(
                    (match.start(), match.group(1), f".{match.group(2)}({shown}) {after.group(1)} {after.group(2)}")
                )
            elif before:
                found.append(
                    (match.start(), match.group(1), f"{before.group(1)} {before.group(2)} .{match.group(2)}({shown})")
                )
        for match in REGEX.finditer(self.skeleton):
            args, _ = arguments(self.code, match.end() - 1)
            if not args:
                continue
            first = re.sub(
                r"\s*\.\s*c?begin\s*\(\s*\)\s*$", "", self.skeleton[args[0][0] : args[0][0] + len(args[0][1])]
            )
            if self.is_error_text(first, match.start()):
                found.append((match.start(), first.strip(), f"{match.group(1)}(…)"))
        for match in EQUALS_AFTER.finditer(self.skeleton):
            literal = re.match(
                r'(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*"|(?:[A-Za-z_]\w*::)*k[A-Z]\w*', self.code[match.end() :]
            )
            if literal and self.is_error_text(match.group(1), match.start(), search=False):
                found.append((match.start(), match.group(1), f"{match.group(2)} {literal.group(0)}"))
        for match in EQUALS_BEFORE.finditer(self.skeleton):
            before = re.search(
                r'((?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*"|(?:[A-Za-z_]\w*::)*k[A-Z]\w*)\s*$', self.code[: match.start()]
            )
            if before and self.is_error_text(match.group(1), match.start(1), search=False):
                found.append((match.start(1), match.group(1), f"{before.group(1)} ==/!="))
        return sorted(set(found))


def check(root, allowlist):
    entries, problems = read_allowlist(allowlist)
    used = set()
    files = list(source_files(root, TOPS))
    # Calls in one file hand error texts to functions defined in another; only a name that one file
    # defines says which function a call reaches.
    handed, defined_in, scans = set(), {}, []
    for relative, text in files:
        scan = FileScan(text)
        scans.append((relative, scan))
        handed |= scan.calls_handing_error_texts()
        for name in scan.functions:
            defined_in.setdefault(name, set()).add(relative.rsplit(".", 1)[0])
    handed = {call for call in handed if len(defined_in.get(call[0], ())) == 1}
    for relative, scan in scans:
        scan.add_handed({call for call in handed if call[0] in scan.functions})
        for at, expression, what in scan.meetings():
            key = (relative, compact(expression))
            if key in entries:
                used.add(key)
                continue
            problems.append(
                f"{relative}:{scan.blocks.line_of(at)}: {compact(expression)} {what}: "
                "a decision on an error's words; carry a kind, a status or a field"
            )
    return problems + unused_entries(allowlist, entries, used, root)


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit(__doc__)
    root = os.path.abspath(argv[1])
    allowlist = (
        argv[2]
        if len(argv) == 3
        else os.path.join(os.path.dirname(os.path.abspath(__file__)), "error_text_allowlist.txt")
    )
    allowlist = os.path.join(root, allowlist)  # a relative one is in the tree
    problems = check(root, allowlist)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} problem(s) of code reading an error's words ({os.path.basename(allowlist)})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
