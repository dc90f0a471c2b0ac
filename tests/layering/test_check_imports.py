"""The page's import-circle check on small module trees: what it accepts and the circles it names."""
import os
import unittest

from checker_tree import run_on_tree

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_imports.py")


def run(files):
    return run_on_tree(CHECKER, files)


class ImportCircleCheck(unittest.TestCase):
    def test_accepted_trees(self):
        cases = {
            "imports downwards only, across folders": {
                "app.js": "import { a } from './page.js';\nimport { c } from './cards/c.js';\n",
                "page.js": "import { t } from './i18n.js';\nexport var a = 1;\n",
                "i18n.js": "import zh from './i18n/zh.json' with { type: 'json' };\nexport var t = 1;\n",
                "cards/c.js": "import {\n  a,\n} from '../page.js';\nexport var c = a;\n",
            },
            "an import in a comment or a dynamic import is no edge": {
                "a.js": "// import { b } from './b.js';\n/* import './b.js'; */\n"
                "export function later() { return import('./b.js'); }\n",
                "b.js": "import { later } from './a.js';\n",
            },
        }
        for name, files in cases.items():
            with self.subTest(name):
                code, out = run(files)
                self.assertEqual((code, out), (0, ""))

    def test_circles_are_named(self):
        cases = {
            "two modules importing each other": (
                {"a.js": "import { b } from './b.js';\n", "b.js": "import { a } from './a.js';\n"},
                ["import circle: a.js -> b.js -> a.js"],
            ),
            "a longer circle through a folder, by re-export and bare import": (
                {
                    "app.js": "import { c } from './cards/c.js';\n",
                    "cards/c.js": "export { d } from './d.js';\n",
                    "cards/d.js": "import '../app.js';\n",
                },
                ["import circle: app.js -> cards/c.js -> cards/d.js -> app.js"],
            ),
            "a module importing itself": ({"a.js": 'import { x } from "./a.js";\n'}, ["import circle: a.js -> a.js"]),
        }
        for name, (files, circles) in cases.items():
            with self.subTest(name):
                code, out = run(files)
                self.assertEqual(code, 1)
                lines = out.splitlines()
                self.assertEqual(lines[:-1], circles)
                self.assertEqual(lines[-1], f"{len(circles)} import circle(s) among the page's modules")


if __name__ == "__main__":
    unittest.main()
