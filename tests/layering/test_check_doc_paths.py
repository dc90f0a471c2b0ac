"""The document path check on a small tree: which named paths count as present."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_doc_paths.py")
TREE = (
    "core/ws/dispatcher.hpp",
    "core/ws/dispatcher.cpp",
    "core/hub/hub_state.hpp",
    "core/lumetra/recorder/recorder_task.cpp",
    "app/ui/app.js",
    "tests/unit/base/clock_test.cpp",
    "tests/ui/shell.test.js",
    "scripts/test.sh",
    "bench/report.py",
    "updater-service/main.cpp",
)


def run(document):
    with tempfile.TemporaryDirectory() as root:
        for name in TREE:
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs", "page.md"), "w", encoding="utf-8") as out:
            out.write(document)
        done = subprocess.run([sys.executable, CHECKER, root, "docs/page.md"], capture_output=True, text=True)
        return done.returncode, done.stdout


class DocPathCheck(unittest.TestCase):
    def test_present_paths(self):
        cases = {
            "file": "`core/hub/hub_state.hpp`",
            "folder with and without a slash": "`core/lumetra/recorder/` and `core/lumetra`",
            "module name of a header and source pair": "`core/ws/dispatcher`",
            "module name with only a source": "`core/lumetra/recorder/recorder_task`",
            "placeholder": "`tests/unit/<area>/`",
            "glob": "`tests/ui/*.test.js`",
            "command with arguments": "`scripts/test.sh --fast`",
            "every prefix": "`app/ui/app.js` `bench/report.py` `updater-service/main.cpp`",
            "spans that are not paths": "`hub::HubState`, `config.toml`, `docs/nowhere.md`, `ws://127.0.0.1`",
            "fenced block": "```\ncore/gone.cpp `core/gone.cpp`\n```\n",
        }
        for name, document in cases.items():
            with self.subTest(name):
                self.assertEqual(run(document + "\n"), (0, ""))

    def test_missing_paths(self):
        cases = {
            "moved file": ("`core/frames/frame_pipe.cpp`", ["core/frames/frame_pipe.cpp"]),
            "the start of a module name": ("`core/ws/dispatch`", ["core/ws/dispatch"]),
            "module name of a file with a slash": ("`core/ws/dispatcher/`", ["core/ws/dispatcher/"]),
            "placeholder under a missing folder": ("`tests/fuzz/<target>`", ["tests/fuzz/<target>"]),
            "glob without a match": ("`tests/ui/*.page.js`", ["tests/ui/*.page.js"]),
            "one bad among good": ("`scripts/test.sh` then `scripts/gone.sh`", ["scripts/gone.sh"]),
        }
        for name, (document, paths) in cases.items():
            with self.subTest(name):
                code, out = run("intro\n" + document + "\n")
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines(), [f"docs/page.md:2: {p} does not exist" for p in paths])

    def test_every_missing_path_with_its_line(self):
        code, out = run("`core/a.cpp`\n\n- `app/b/` and `bench/c.py`\n")
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines(), [
            "docs/page.md:1: core/a.cpp does not exist",
            "docs/page.md:3: app/b/ does not exist",
            "docs/page.md:3: bench/c.py does not exist",
        ])


if __name__ == "__main__":
    unittest.main()
