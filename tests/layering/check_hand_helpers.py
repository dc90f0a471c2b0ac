#!/usr/bin/python3
"""Finds hand-written copies of what the text and JSON modules already do, in the program (core/,
app/, updater-service/).

Usage: check_hand_helpers.py <source root>
- a trim or blank check by hand: find_first_not_of / find_last_not_of over white space (a literal of
  only spaces and \\t \\n \\r \\v \\f, or a constant named like kSpace, kBlank or kWhite), where
  core/base/text.hpp has trim_white, trim_ascii_space, trim_json_space and is_blank;
- a case change by hand: 'A' + 'a' arithmetic or tolower / toupper, where text.hpp has ascii_lower,
  ascii_upper, ascii_iequal and to_lower;
- a JSON text parsed past the JSON module: nlohmann's parse, where core/base/json_reader.hpp has
  codec::parse_json (the record conventions' error texts and limits).
The modules themselves are exempt. Prints one line per finding and exits 1; exits 0 when there is none.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from source_scan import PRODUCT_TOPS, code_and_skeleton, exit_with, source_files  # noqa: E402

RULES = [
    (
        re.compile(
            r"\bfind_(?:first|last)_not_of\s*\(\s*(?:\"(?:[ ]|\\[tnrvf])+\"|k\w*(?:Space|Blank|White)\w*)\s*[,)]"
        ),
        ("core/base/text.cpp",),
        "trims or checks for blanks by hand: use text::trim_white, trim_ascii_space, trim_json_space or is_blank",
    ),
    (
        re.compile(r"-\s*'A'\s*\+\s*'a'|-\s*'a'\s*\+\s*'A'|(?<![\w:])(?:std::|::)?to(?:lower|upper)\s*\("),
        ("core/base/text.hpp", "core/base/text.cpp"),
        "changes case by hand: use text::ascii_lower, ascii_upper, ascii_iequal or to_lower",
    ),
    (
        re.compile(r"\b(?:nlohmann::)?(?:ordered_)?(?:json|Json)::parse\s*\("),
        ("core/base/json_reader.cpp",),
        "parses JSON past the JSON module: use codec::parse_json (core/base/json_reader.hpp)",
    ),
]


def check(root):
    problems = []
    for relative, text in source_files(root, PRODUCT_TOPS):
        code = code_and_skeleton(text)[0]  # literals kept: their text is what is judged
        for pattern, exempt, why in RULES:
            if relative in exempt:
                continue
            for match in pattern.finditer(code):
                line = code.count("\n", 0, match.start()) + 1
                problems.append(f"{relative}:{line}: {why}")
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_hand_helpers.py <source root>")
    exit_with(check(sys.argv[1]))


if __name__ == "__main__":
    main()
