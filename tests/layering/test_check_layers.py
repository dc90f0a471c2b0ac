"""The layering check on small trees: what it accepts, what it refuses and how it names it."""
import os
import unittest

from checker_tree import run_on_tree

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")
TABLE = """# lowest first
base
records
net
ws  # trailing comment
app
allow core/records/old.cpp -> net
"""


def run(files, table=TABLE):
    return run_on_tree(CHECKER, {"core/layers.txt": table, **files})


class LayeringCheck(unittest.TestCase):
    def test_accepted_trees(self):
        cases = {
            "downward and same-area includes": {
                "core/ws/a.cpp": '#include "core/ws/a.hpp"\n#include "core/records/r.hpp"\n#include "core/base/b.hpp"\n',
                "app/main.cpp": '#include "core/ws/a.hpp"\n#include "app/x.hpp"\n',
            },
            "system and third-party headers are not project areas": {
                "core/base/b.cpp": '#include <vector>\n#include "toml++/toml.h"\n',
            },
            "the listed file may use its exception": {"core/records/old.cpp": '#include "core/net/http.hpp"\n'},
            "a downward include written beside the file": {
                "core/ws/a.cpp": '#include "a.hpp"\n#include "../records/r.hpp"\n',
                "core/ws/a.hpp": "#pragma once\n",
                "core/records/r.hpp": "#pragma once\n",
            },
        }
        for what, files in cases.items():
            with self.subTest(what):
                self.assertEqual(run(files), (0, ""))

    def test_refused_trees_name_file_and_line(self):
        cases = {
            "an upward include": (
                {"core/records/r.cpp": '// head\n#include "core/records/r.hpp"\n  #  include "core/ws/a.hpp"\n'},
                "core/records/r.cpp:3: includes core/ws/a.hpp: records may not include ws",
            ),
            "an include up past an exception's area": (
                {"core/records/old.cpp": '#include "core/ws/a.hpp"\n'},
                "core/records/old.cpp:1: includes core/ws/a.hpp: records may not include ws",
            ),
            "one half of a cycle between two areas": (
                {
                    "core/net/n.cpp": '#include "core/records/r.hpp"\n',
                    "core/records/r.cpp": '#include "core/net/n.hpp"\n',
                },
                "core/records/r.cpp:1: includes core/net/n.hpp: records may not include net",
            ),
            "core reaching into app": (
                {"core/ws/a.cpp": '#include "app/main.hpp"\n'},
                "core/ws/a.cpp:1: includes app/main.hpp: ws may not include app",
            ),
            "the exception covers only the file it names": (
                {"core/records/new.cpp": '#include "core/net/http.hpp"\n'},
                "core/records/new.cpp:1: includes core/net/http.hpp: records may not include net",
            ),
            "an upward include written beside the file": (
                {"core/records/r.cpp": '#include "../ws/a.hpp"\n', "core/ws/a.hpp": "#pragma once\n"},
                "core/records/r.cpp:1: includes core/ws/a.hpp: records may not include ws",
            ),
            "core reaching into app without the prefix": (
                {"core/ws/a.cpp": '#include "../../app/main.hpp"\n', "app/main.hpp": "#pragma once\n"},
                "core/ws/a.cpp:1: includes app/main.hpp: ws may not include app",
            ),
            "an area missing from the table": (
                {"core/vision/v.cpp": '#include "core/base/b.hpp"\n'},
                "core/vision/v.cpp: area 'vision' has no place in core/layers.txt",
            ),
            "an include of an area missing from the table": (
                {"core/ws/a.cpp": '#include "core/vision/v.hpp"\n'},
                "core/ws/a.cpp:1: includes core/vision/v.hpp: area 'vision' has no place in the table",
            ),
        }
        for what, (files, expected) in cases.items():
            with self.subTest(what):
                code, out = run(files)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out.splitlines()[0])

    def test_a_broken_table_is_refused(self):
        for table in (
            "base\nbase\n",
            "base ws\n",
            "base\nallow core/base/b.cpp net\n",
            "base\nallow core/base/b.cpp -> net\n",
        ):
            with self.subTest(table):
                code, _ = run({"core/base/b.cpp": ""}, table)
                self.assertNotEqual(code, 0)


SPLIT_TABLE = """base
video  # split into sub-areas, lowest first
  files
  recorder  # trailing comment
  cloud_sync
app
allow core/video/files/old.cpp -> video/recorder
"""


class SubAreaCheck(unittest.TestCase):
    def test_accepted_trees(self):
        cases = {
            "down the sub-area order and inside one sub-area": {
                "core/video/cloud_sync/tick.cpp": '#include "core/video/recorder/task.hpp"\n#include "core/video/files/seg.hpp"\n',
                "core/video/recorder/task.cpp": '#include "core/video/recorder/task.hpp"\n#include "core/video/recorder/deep/x.hpp"\n',
            },
            "the top level takes any sub-area": {
                "core/video/supervisor.cpp": '#include "core/video/cloud_sync/tick.hpp"\n'
            },
            "a sub-area takes lower areas, a higher area takes any sub-area": {
                "core/video/files/seg.cpp": '#include "core/base/b.hpp"\n',
                "app/main.cpp": '#include "core/video/files/seg.hpp"\n#include "core/video/supervisor.hpp"\n',
            },
            "the listed file may use its exception": {
                "core/video/files/old.cpp": '#include "core/video/recorder/task.hpp"\n'
            },
        }
        for what, files in cases.items():
            with self.subTest(what):
                self.assertEqual(run(files, SPLIT_TABLE), (0, ""))

    def test_refused_trees_name_file_and_line(self):
        cases = {
            "a planted upward include inside an area": (
                {
                    "core/video/files/seg.cpp": '#include "core/video/files/seg.hpp"\n#include "core/video/cloud_sync/tick.hpp"\n'
                },
                "core/video/files/seg.cpp:2: includes core/video/cloud_sync/tick.hpp: video/files may not include "
                "video/cloud_sync (cloud_sync comes after files in the order of video)",
            ),
            "the exception covers only its sub-area": (
                {"core/video/files/old.cpp": '#include "core/video/cloud_sync/tick.hpp"\n'},
                "core/video/files/old.cpp:1: includes core/video/cloud_sync/tick.hpp: video/files may not include video/cloud_sync",
            ),
            "a sub-area reaching the area's top level": (
                {"core/video/recorder/task.cpp": '#include "core/video/supervisor.hpp"\n'},
                "core/video/recorder/task.cpp:1: includes core/video/supervisor.hpp: video/recorder may not include "
                "the top level of video",
            ),
            "a folder of a split area missing from the table": (
                {"core/video/stray/s.cpp": '#include "core/base/b.hpp"\n'},
                "core/video/stray/s.cpp: sub-area 'video/stray' has no place in core/layers.txt",
            ),
            "an include of a sub-area missing from the table": (
                {"core/video/supervisor.cpp": '#include "core/video/stray/s.hpp"\n'},
                "core/video/supervisor.cpp:1: includes core/video/stray/s.hpp: sub-area 'video/stray' has no place in the table",
            ),
            "the area order still holds for a sub-area": (
                {"core/video/files/seg.cpp": '#include "app/main.hpp"\n'},
                "core/video/files/seg.cpp:1: includes app/main.hpp: video may not include app",
            ),
        }
        for what, (files, expected) in cases.items():
            with self.subTest(what):
                code, out = run(files, SPLIT_TABLE)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out.splitlines()[0])

    def test_folders_of_an_area_without_sub_areas_are_one_area(self):
        files = {
            "core/base/inner/a.cpp": '#include "core/base/b.hpp"\n',
            "core/base/b.cpp": '#include "core/base/inner/a.hpp"\n',
        }
        self.assertEqual(run(files, SPLIT_TABLE), (0, ""))

    def test_a_broken_table_is_refused(self):
        for table in (
            "  files\nbase\n",
            "base\n  files\n  files\n",
            "base\n  files/deep\n",
            "base/files\n",
            "base\nallow core/base/b.cpp -> base/none\n",
        ):
            with self.subTest(table):
                code, _ = run({"core/base/b.cpp": ""}, table)
                self.assertNotEqual(code, 0)


NAMESPACE_TABLE = TABLE + "namespace core/records/edge_queue.hpp -> corvane::edge\n"


class NamespaceCheck(unittest.TestCase):
    def test_accepted_trees(self):
        cases = {
            "the folder's namespace and one inside it": {
                "core/ws/a.hpp": "namespace corvane::ws {\nstruct A {};\n}  // namespace corvane::ws\n",
                "core/ws/b.cpp": "namespace corvane::ws::detail {\nint b() { return 1; }\n}\n",
                "app/main.cpp": "namespace corvane::app {\nint main_of() { return 0; }\n}\n",
            },
            "names declared ahead in another area's namespace": {
                "core/ws/a.hpp": "namespace corvane::records {\nclass Store;\nstruct Row;\nenum class Kind : int;\n}\n"
                "namespace corvane::ws {\nvoid use(records::Store&);\n}\n",
            },
            "base is the root and its own namespaces below it": {
                "core/base/r.hpp": "namespace corvane {\nstruct Error {};\n}\nnamespace corvane::codec {\nint x();\n}\n",
            },
            "comments, strings and other namespaces are no block": {
                "core/ws/a.cpp": '// namespace corvane::net { int x; }\nconst char* t = "namespace corvane::net { int y; }";\n'
                "namespace {\nint z;\n}\nnamespace corvane::ws {\nint w;\n}\n",
            },
            "the listed file may use its exception": {
                "core/records/edge_queue.hpp": "namespace corvane::edge {\nstruct Queue {};\n}\n",
            },
        }
        for what, files in cases.items():
            with self.subTest(what):
                self.assertEqual(run(files, NAMESPACE_TABLE), (0, ""))

    def test_refused_trees_name_file_and_line(self):
        cases = {
            "definitions in another area's namespace": (
                {"core/ws/a.cpp": "#include <vector>\n\nnamespace corvane::net {\nint stray() { return 0; }\n}\n"},
                "core/ws/a.cpp:3: namespace corvane::net in the folder of corvane::ws",
            ),
            "a namespace that only starts like the folder's": (
                {"core/ws/a.hpp": "namespace corvane::wsx {\nstruct A {};\n}\n"},
                "core/ws/a.hpp:1: namespace corvane::wsx in the folder of corvane::ws",
            ),
            "definitions in the root namespace outside base": (
                {"app/x.cpp": "namespace corvane {\nint x;\n}\n"},
                "app/x.cpp:1: namespace corvane in the folder of corvane::app",
            ),
            "base defining in another area's namespace": (
                {"core/base/b.cpp": "namespace corvane::ws {\nint x;\n}\n"},
                "core/base/b.cpp:1: namespace corvane::ws in the folder of corvane or a namespace of its own below it",
            ),
            "the exception covers only the file it names": (
                {"core/records/edge_other.hpp": "namespace corvane::edge {\nstruct Other {};\n}\n"},
                "core/records/edge_other.hpp:1: namespace corvane::edge in the folder of corvane::records",
            ),
        }
        for what, (files, expected) in cases.items():
            with self.subTest(what):
                code, out = run(files, NAMESPACE_TABLE)
                self.assertEqual(code, 1, out)
                self.assertEqual(out.splitlines()[0], expected)

    def test_a_broken_namespace_line_is_refused(self):
        for line in (
            "namespace core/ws/a.cpp corvane::net\n",
            "namespace core/ws/a.cpp -> net\n",
            "namespace -> corvane::net\n",
        ):
            with self.subTest(line):
                code, _ = run({"core/base/b.cpp": ""}, TABLE + line)
                self.assertNotEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
