"""Writes the compiled-in asset table of the window: the staged page files, the page's
Content-Security-Policy (from index.html's meta element) and the tray icon.

Usage: embed_assets.py OUT.cpp PAGE_DIR TRAY_PNG NAME...
"""
import pathlib
import re
import sys

MIME = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".png": "image/png",
    ".json": "application/json",
    ".svg": "image/svg+xml",
}


def c_bytes(data):
    return ",".join(str(b) for b in data)


def c_string(text):
    # Octal escapes never run on into the next character.
    return (
        '"'
        + "".join(chr(b) if 32 <= b < 127 and chr(b) not in '"\\?' else "\\%03o" % b for b in text.encode("utf-8"))
        + '"'
    )


def main():
    out, page_dir, tray_png, names = sys.argv[1], pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3]), sys.argv[4:]
    html = (page_dir / "index.html").read_text(encoding="utf-8")
    found = re.search(r'http-equiv="Content-Security-Policy" content="([^"]+)"', html)
    if not found:
        sys.exit("index.html carries no Content-Security-Policy")
    lines = ['#include "app/window/assets.hpp"', "", "namespace corvane::app {", "namespace {"]
    rows = []
    for i, name in enumerate(names):
        data = (page_dir / name).read_bytes()
        mime = MIME.get(pathlib.Path(name).suffix, "application/octet-stream")
        lines.append(f"const unsigned char kAsset{i}[] = {{{c_bytes(data) or '0'}}};")
        rows.append(
            f"    {{{c_string(name)}, {c_string(mime)}, std::span<const unsigned char>(kAsset{i}, {len(data)})}},"
        )
    tray = tray_png.read_bytes()
    lines.append(f"const unsigned char kTrayIcon[] = {{{c_bytes(tray)}}};")
    lines.append("const PageAsset kAssets[] = {")
    lines.extend(rows)
    lines.append("};")
    lines.append("}  // namespace")
    lines.append("std::span<const PageAsset> page_assets() { return kAssets; }")
    lines.append(f"std::string_view page_csp() {{ return {c_string(found.group(1))}; }}")
    lines.append(
        f"std::span<const unsigned char> tray_icon_png() {{ return std::span<const unsigned char>(kTrayIcon, {len(tray)}); }}"
    )
    lines.append("}  // namespace corvane::app")
    text = "\n".join(lines) + "\n"
    path = pathlib.Path(out)
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


main()
