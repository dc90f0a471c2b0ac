"""Writes the update key's source file for the tests' build of the program:
update_key_source.py PUBLIC_KEY_FILE OUTPUT_CPP

The key is the base64 text of the minisign public key file, as the build setting takes it."""
import base64
import os
import sys

key = base64.b64encode(open(sys.argv[1], "rb").read()).decode("ascii")
source = f"""// Written by update_key_source.py for the tests' build of the program; do not edit.
#include <string_view>

#include "core/update/minisign.hpp"

namespace corvane::update {{

std::string_view update_public_key() {{ return "{key}"; }}

}}  // namespace corvane::update
"""
with open(sys.argv[2] + ".tmp", "w") as out:
    out.write(source)
os.replace(sys.argv[2] + ".tmp", sys.argv[2])
