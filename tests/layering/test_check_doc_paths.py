"""The document check on a small tree: which named paths, configuration keys and code names count as present."""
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
    "tools/config_reference.cpp",
    "README.md",
)
# The generated reference the key check reads, cut down to the shapes it has.
REFERENCE = """# Configuration reference

### Top level

| key | type | default | range | meaning |
|---|---|---|---|---|
| `format_version` | integer | `0` | - | x |

### `[hub]`

| key | type | default | range | meaning |
|---|---|---|---|---|
| `debug_logging` | bool | `true` | - | x |

### `[[printers]]`

| `device_id` | text | required | - | x |

### `[dimensioning.calibration]`, `[dimensioning.calibration_b]`

| `scale` | number | `1.0` | - | x |

### `live-debug.toml`

| `claim_poll_interval_secs` | integer | `5` | 1 to 15 | x |
"""
# Words of the code the name check finds.
CODE = {
    "core/ws/dispatcher.cpp": "Status register_action(std::string_view name); // CORVANE_WS_PORT\n",
    "scripts/test.sh": "under_load=${CORVANE_UNDER_LOAD:-0}\n",
}


def run(document):
    with tempfile.TemporaryDirectory() as root:
        for name in TREE:
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(CODE.get(name, ""))
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs", "configuration.md"), "w", encoding="utf-8") as out:
            out.write(REFERENCE)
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
            "every new prefix": "`tools/config_reference.cpp` `docs/configuration.md`",
            "a bare Markdown name is at the root": "`README.md`",
            "spans that are none of the three": "`hub::HubState`, `config.toml`, `ws://127.0.0.1`, `hub.info`, `Check`",
            "keys of tables, lists and sub-tables": "`[hub] debug_logging`, `[[printers]] device_id`, "
            "`[dimensioning.calibration_b] scale`",
            "a table alone": "`[dimensioning.calibration]`",
            "code names of the code": "`register_action`, `CORVANE_WS_PORT` and `CORVANE_UNDER_LOAD`",
            "bare configuration keys": "`format_version`, `claim_poll_interval_secs`",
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
            "a document not written": ("`docs/nowhere.md`", ["docs/nowhere.md"]),
            "a bare Markdown name not at the root": ("`architecture.md`", ["architecture.md"]),
        }
        for name, (document, paths) in cases.items():
            with self.subTest(name):
                code, out = run("intro\n" + document + "\n")
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines(), [f"docs/page.md:2: {p} does not exist" for p in paths])

    def test_missing_keys_and_names(self):
        cases = {
            "a key of another table": ("`[hub] device_id`", "[hub] has no key device_id (docs/configuration.md)"),
            "a list written as a table": (
                "`[printers] device_id`",
                "[printers] is no table of config.toml (docs/configuration.md)",
            ),
            "a table that is gone": ("`[frames]`", "[frames] is no table of config.toml (docs/configuration.md)"),
            "a renamed key": (
                "`[dimensioning.calibration] scale_factor`",
                "[dimensioning.calibration] has no key scale_factor (docs/configuration.md)",
            ),
            "a renamed function": ("`register_handler`", "register_handler is named nowhere in the code"),
            "a variable the code does not read": ("`CORVANE_WS_HOST`", "CORVANE_WS_HOST is named nowhere in the code"),
            "a word only the documents use": ("`claim_poll_secs`", "claim_poll_secs is named nowhere in the code"),
        }
        for name, (document, what) in cases.items():
            with self.subTest(name):
                code, out = run("intro\n" + document + "\n")
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines(), [f"docs/page.md:2: {what}"])

    def test_every_missing_path_with_its_line(self):
        code, out = run("`core/a.cpp`\n\n- `app/b/` and `bench/c.py`\n")
        self.assertEqual(code, 1)
        self.assertEqual(
            out.splitlines(),
            [
                "docs/page.md:1: core/a.cpp does not exist",
                "docs/page.md:3: app/b/ does not exist",
                "docs/page.md:3: bench/c.py does not exist",
            ],
        )


if __name__ == "__main__":
    unittest.main()
