"""The app graph check on small trees: one-way includes pass; a circle is refused with the include
that closes it and its shortest loop, also when an include leaves out the app/ prefix."""
import os
import unittest

from checker_tree import run_on_tree

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_app_graph.py")

# main -> feature_wiring -> commands/x -> commands/y -> app_handle, with shortcuts main -> commands/y
# and feature_wiring -> app_handle: one way only.
LAYERED = {
    "app/main.cpp": '#include "app/feature_wiring.hpp"\n#include "app/commands/y.hpp"\n',
    "app/feature_wiring.hpp": "#pragma once\n",
    "app/feature_wiring.cpp": '#include "app/feature_wiring.hpp"\n#include "app/commands/x.hpp"\n'
    '#include "app/app_handle.hpp"\n',
    "app/commands/x.hpp": "#pragma once\n",
    "app/commands/x.cpp": '#include "app/commands/x.hpp"\n#include "app/commands/y.hpp"\n',
    "app/commands/y.hpp": '#pragma once\n#include "app/app_handle.hpp"\n',
    "app/commands/y.cpp": '#include "app/commands/y.hpp"\n',
    "app/app_handle.hpp": '#pragma once\n#include "core/base/result.hpp"\n',
}


def planted(files):
    return run_on_tree(CHECKER, {**LAYERED, **files})


class AppGraphCheck(unittest.TestCase):
    def test_one_way_includes_pass(self):
        cases = {
            "the layered tree": {},
            "a module's own files include each other": {"app/commands/x.hpp": '#include "app/commands/x.cpp"\n'},
            "an include beside the file that goes down": {"app/commands/x.cpp": '#include "y.hpp"\n'},
            "a name beside the file that is no file there is no module": {"app/commands/y.cpp": '#include "x.h"\n'},
        }
        for what, files in cases.items():
            with self.subTest(what):
                self.assertEqual(planted(files), (0, ""))

    def test_a_circle_names_the_include_that_closes_it(self):
        cases = {
            "written from the root": '#pragma once\n#include "app/feature_wiring.hpp"\n',
            "written beside the file, a folder up": '#pragma once\n#include "../app/feature_wiring.hpp"\n',
            "written beside the file": '#pragma once\n#include "feature_wiring.hpp"\n',
        }
        for what, handle in cases.items():
            with self.subTest(what):
                code, out = planted({"app/app_handle.hpp": handle})
                self.assertEqual(code, 1, out)
                self.assertEqual(
                    out.splitlines(),
                    [
                        "modules that include one another: app/app_handle, app/commands/x, app/commands/y, "
                        "app/feature_wiring",
                        "  the include that closes the circle:",
                        "    app/app_handle.hpp:2: includes app/feature_wiring",
                        "  its shortest loop:",
                        "    app/app_handle.hpp:2: includes app/feature_wiring",
                        "    app/feature_wiring.cpp:3: includes app/app_handle",
                    ],
                )

    def test_an_include_without_the_prefix_closes_a_circle(self):
        code, out = planted({"app/commands/y.cpp": '#include "app/commands/y.hpp"\n#include "x.hpp"\n'})
        self.assertEqual(code, 1, out)
        self.assertEqual(
            out.splitlines()[:4],
            [
                "modules that include one another: app/commands/x, app/commands/y",
                "  each of these closes it alone:",
                "    app/commands/x.cpp:2: includes app/commands/y",
                "    app/commands/y.cpp:2: includes app/commands/x",
            ],
        )

    def test_circles_without_one_closing_include(self):
        code, out = planted(
            {
                "app/commands/y.hpp": '#pragma once\n#include "app/app_handle.hpp"\n#include "app/commands/x.hpp"\n',
            }
        )
        self.assertEqual(code, 1, out)
        self.assertEqual(
            out.splitlines()[1:],
            [
                "  each of these closes it alone:",
                "    app/commands/x.cpp:2: includes app/commands/y",
                "    app/commands/y.hpp:3: includes app/commands/x",
                "  its shortest loop:",
                "    app/commands/x.cpp:2: includes app/commands/y",
                "    app/commands/y.hpp:3: includes app/commands/x",
            ],
        )
        # Two loops that share a module but no include: none of the includes closes the circle alone.
        code, out = planted(
            {
                "app/commands/y.hpp": '#pragma once\n#include "app/app_handle.hpp"\n#include "app/commands/x.hpp"\n',
                "app/app_handle.hpp": '#pragma once\n#include "app/commands/y.hpp"\n',
            }
        )
        self.assertEqual(code, 1, out)
        lines = out.splitlines()
        self.assertEqual(lines[0], "modules that include one another: app/app_handle, app/commands/x, app/commands/y")
        self.assertEqual(lines[1], "  no one include closes it: it has loops apart")
        self.assertEqual(len(lines), 5, out)


if __name__ == "__main__":
    unittest.main()
