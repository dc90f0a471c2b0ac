#!/usr/bin/python3
"""Finds process-wide mutable state in the program (core/, app/, updater-service/): function-local
statics, mutable variables at namespace scope and mutable static data members.

Usage: check_process_state.py <source root>
State belongs to the part of the hub that owns it (a typed part of the hub state, an object handed
down). What is process-wide by nature (CONTRIBUTING.md lists the kinds: the child registry, one lock
per file path, a library's one-time set-up, ...) says so where it is declared: a comment
`// process-wide: <why>` on its line or above it (one comment may cover a run of declarations with no
blank line between). The why has three words at least and says what the state is one of: the
process's, a library's, one per something, made once. Constants (`const`, `constexpr`) are not
state.
Prints one line per finding and exits 1; exits 0 when there is none.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from source_scan import PRODUCT_TOPS, exit_with, skeleton_of, source_files  # noqa: E402

REASON = re.compile(r"//\s*process-wide:(.*)$")
# A reason says what the state is one of in the process: the process's own, a library's, one per
# something, made once. Three words at least: "yes" or "needed" says nothing.
REASON_NAMES = re.compile(r"\b(?:process(?:'s|es)?|library|library's|libraries|once|per)\b", re.I)


def gives_reason(line):
    """Whether a line carries a `// process-wide: <why>` comment whose why says something."""
    match = REASON.search(line)
    if not match:
        return False
    why = match.group(1).strip()
    return len(re.findall(r"[\w'-]+", why)) >= 3 and bool(REASON_NAMES.search(why))


# What opens a block, read from the code before its brace.
NAMESPACE_OPEN = re.compile(r'(?:\bnamespace(?:\s+[\w:]+)?|\bextern\s*"")\s*$')
TYPE_OPEN = re.compile(r"\b(?:class|struct|union)\b[^;(){}]*$")
ENUM_OPEN = re.compile(r"\benum\b[^;(){}]*$")
NOT_A_VARIABLE = re.compile(
    r"^(?:using|typedef|template|class|struct|union|enum|namespace|friend|static_assert|return|extern\s+template"
    r"|public|private|protected|case|default|goto|break|continue|co_return|co_yield|delete|throw)\b"
)
CONSTANT = re.compile(r"\b(?:const|constexpr|consteval)\b")
DECLARED_NAME = re.compile(r"(\w+)\s*(?:\[[^\]]*\]\s*)*(?:=|\{|\(|;|$)")


def statement_name(statement):
    """The name a variable statement declares: the last word before its initialiser."""
    head = re.split(r"=|\{", statement, maxsplit=1)[0]
    if "(" in head:
        head = head.split("(", 1)[0]
    words = re.findall(r"\w+", head)
    return words[-1] if words else ""


def mutable_variable(statement, scope):
    """Whether a statement of the given scope ('namespace', 'class', 'function') defines mutable
    state that outlives a call: its name, or None."""
    text = " ".join(statement.split())
    if not text or NOT_A_VARIABLE.match(text) or text.startswith("#"):
        return None
    if scope == "function":
        if not re.match(r"^(?:static|thread_local)\b|^\w+\s+thread_local\b", text):
            return None
    elif scope == "class":
        if not re.match(r"^(?:inline\s+)?(?:static|thread_local)\b", text):
            return None
        head = re.split(r"=|\{", text, maxsplit=1)[0]
        if "(" in head:  # a static member function
            return None
    else:
        head = re.split(r"=|\{", text, maxsplit=1)[0]
        if "(" in head or "operator" in head:  # a function declaration or definition
            return None
        if re.match(r"^(?:inline\s+)?(?:static\s+)?\w+$", head.strip()):  # a bare word: not a declaration
            return None
    if re.match(r"^extern\b", text):  # declared here, defined (and judged) where it lives
        return None
    # A constant pointer to an object made with new is still state.
    if CONSTANT.search(re.split(r"=|\{", text, maxsplit=1)[0]) and not re.search(r"\bnew\b", text):
        return None
    return statement_name(text) or None


def findings(relative, text):
    """(line, name, scope) of each piece of mutable process-wide state in one file."""
    code = skeleton_of(text)
    # Preprocessor lines carry no state; blank them so their words do not join the next statement.
    code = re.sub(r"^[ \t]*#[^\n]*(?:\\\n[^\n]*)*", lambda m: "\n" * m.group(0).count("\n"), code, flags=re.M)
    found = []
    stack = ["namespace"]  # the kind of each open block: the file itself is namespace scope
    start = 0  # where the current statement began
    depth_paren = 0
    for at, char in enumerate(code):
        if char == "(":
            depth_paren += 1
        elif char == ")":
            depth_paren = max(0, depth_paren - 1)
        elif char == "{":
            before = code[start:at]
            tail = before.strip()
            if stack[-1] in ("namespace", "class") and (NAMESPACE_OPEN.search(tail) and stack[-1] == "namespace"):
                stack.append("namespace")
            elif ENUM_OPEN.search(tail):
                stack.append("enum")
            elif TYPE_OPEN.search(tail) and not re.search(r"[=)]\s*$", tail):
                stack.append("class")
            elif stack[-1] in ("namespace", "class") and not re.search(
                r"\)\s*(?:const|noexcept|override|final|->.*|\s)*$|\belse$|\btry$|\bdo$", tail
            ):
                # A brace initialiser of a variable at namespace or class scope: part of its statement.
                stack.append("init")
            else:
                stack.append("function")
            if stack[-1] != "init":
                start = at + 1
        elif char == "}":
            kind = stack.pop() if len(stack) > 1 else "namespace"
            if kind != "init":
                start = at + 1
        elif char == ";" and depth_paren == 0 and stack[-1] != "init" and stack[-1] != "enum":
            statement = code[start:at]
            scope = stack[-1]
            name = mutable_variable(statement, scope)
            if name:
                line = code.count("\n", 0, start + len(statement) - len(statement.lstrip())) + 1
                found.append((line, name, scope))
            start = at + 1
        elif char == ":" and stack[-1] == "class":
            # access labels end a statement of their own
            label = code[start:at].strip()
            if label in ("public", "private", "protected"):
                start = at + 1
    return found


WHAT = {
    "function": "a function-local static",
    "namespace": "a mutable variable at namespace scope",
    "class": "a mutable static data member",
}


def explained(lines, line):
    """Whether the declaration on `line` (from 1) carries its reason: on its own line, or in the
    comment above it or above the run of declarations it belongs to (no blank line or brace between)."""
    at = line - 1
    if 0 <= at < len(lines) and REASON.search(lines[at]):
        return gives_reason(lines[at])
    at -= 1
    while at >= 0:
        text = lines[at].strip()
        if not text or text.endswith(("{", "}")):
            return False
        if REASON.search(text):
            return gives_reason(text)
        at -= 1
    return False


def check(root):
    problems = []
    for relative, text in source_files(root, PRODUCT_TOPS):
        lines = text.split("\n")
        for line, name, scope in findings(relative, text):
            if explained(lines, line):
                continue
            problems.append(
                f"{relative}:{line}: {name} is {WHAT[scope]}: give it to the part that owns it, or say why it "
                f"is process-wide by nature (// process-wide: ...)"
            )
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_process_state.py <source root>")
    exit_with(check(sys.argv[1]))


if __name__ == "__main__":
    main()
