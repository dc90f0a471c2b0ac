#!/usr/bin/python3
"""Writes the page's brand.js from one brand record (a JSON file).

Usage: brand-js.py RECORD.json OUT/brand.js
The page reads only id, name, short, accent, accentDark and downloadUrl.
"""
import json
import os
import re
import sys
import tempfile

COLOUR = re.compile(r"^#[0-9A-Fa-f]{6}$")
BRAND_ID = re.compile(r"^[a-z]+$")


def page_record(record):
    def text(key):
        value = record.get(key)
        if not isinstance(value, str) or not value:
            raise ValueError(f"brand record: '{key}' must be a non-empty text")
        return value

    out = {
        "id": text("id"),
        "name": text("productName"),
        "short": text("shortName"),
        "accent": text("accent"),
        "accentDark": text("accentDark"),
        "downloadUrl": text("downloadUrl"),
    }
    if not BRAND_ID.match(out["id"]):
        raise ValueError("brand record: 'id' must be one lower-case word")
    for key in ("accent", "accentDark"):
        if not COLOUR.match(out[key]):
            raise ValueError(f"brand record: '{key}' must be '#' and six hexadecimal digits")
    return out


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        record = page_record(json.load(f))
    # ensure_ascii keeps the output a plain ASCII script (no U+2028 surprises).
    body = json.dumps(record, ensure_ascii=True, indent=2)
    script = f"// Generated at build time from the brand record '{record['id']}'.\n" f"window.__HUB_BRAND__ = {body};\n"
    target = argv[2]
    try:
        with open(target, encoding="utf-8") as f:
            if f.read() == script:
                return 0
    except FileNotFoundError:
        pass
    folder = os.path.dirname(os.path.abspath(target))
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".brand-js-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(script)
        os.chmod(tmp, 0o644)
        os.replace(tmp, target)
    except BaseException:
        os.unlink(tmp)
        raise
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, ValueError) as e:
        sys.stderr.write(f"brand-js: {e}\n")
        sys.exit(1)
