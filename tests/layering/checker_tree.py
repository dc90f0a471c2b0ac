"""Runs one of the tree checks on a small tree of files written into a temporary folder."""
import os
import subprocess
import sys
import tempfile


def run_on_tree(checker, files, *args):
    """Writes `files` (relative path -> text) below a fresh folder and runs `checker` on it.

    Returns the check's exit code and its standard output."""
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
        done = subprocess.run([sys.executable, checker, root, *args], capture_output=True, text=True)
        return done.returncode, done.stdout
