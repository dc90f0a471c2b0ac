"""The house-habit checks on small trees: dead functions and test seams, process-wide state, and
hand-written copies of the text and JSON modules. Each finds its fault and passes the sound form."""
import os
import unittest

from checker_tree import run_on_tree

HERE = os.path.dirname(os.path.abspath(__file__))
DEAD = os.path.join(HERE, "check_dead_code.py")
STATE = os.path.join(HERE, "check_process_state.py")
HELPERS = os.path.join(HERE, "check_hand_helpers.py")


class DeadCodeCheck(unittest.TestCase):
    def test_findings(self):
        header = (
            "namespace corvane {\n"
            "int used();\n"
            "int unused();\n"
            "int seam();\n"
            "int probe_for_tests();\n"
            "struct Sink { void flush() override; Sink(); ~Sink(); bool operator==(const Sink&) const; };\n"
            "}\n"
        )
        files = {
            "core/base/a.hpp": header,
            "core/base/a.cpp": (
                '#include "core/base/a.hpp"\n'
                "namespace corvane {\n"
                "int used() { return 1; }\n"
                "int unused() { return 2; }  // used() is not a call of unused\n"
                "int seam() { return used(); }\n"
                "int probe_for_tests() { return 3; }\n"
                "void Sink::flush() {}\n"
                "}\n"
            ),
            "app/main.cpp": '#include "core/base/a.hpp"\nint main() { return corvane::used(); }\n',
            "tests/unit/a_test.cpp": "int t() { return corvane::seam() + corvane::probe_for_tests(); }\n",
            # A mention in a comment or a string is no call.
            "tests/unit/b_test.cpp": '// unused\nconst char* s = "unused";\n',
        }
        code, out = run_on_tree(DEAD, {**files, "allow.txt": ""}, "allow.txt")
        self.assertEqual(code, 1, out)
        self.assertIn("core/base/a.hpp:3: unused is defined but nothing calls it", out)
        self.assertIn("core/base/a.hpp:4: seam is called by tests only", out)
        for kept in ("used is", "probe_for_tests", "flush", "Sink", "operator", "main"):
            self.assertNotIn(f": {kept}", out)
        self.assertEqual(len(out.splitlines()), 2, out)

    def test_a_benchmark_is_a_caller(self):
        files = {
            "core/base/a.hpp": "namespace corvane { int measured(); }\n",
            "bench/b.cpp": "int b() { return corvane::measured(); }\n",
        }
        self.assertEqual(run_on_tree(DEAD, {**files, "allow.txt": ""}, "allow.txt"), (0, ""))

    def test_a_listed_convention_passes_and_a_stale_entry_is_named(self):
        files = {
            "core/base/a.hpp": "namespace corvane { struct A { void construct(int* p); }; }\n",
            "allow.txt": (
                "core/base/a.hpp construct  -- the allocator's traits call it\n"
                "core/base/a.hpp gone  -- a name that is no more\n"
            ),
        }
        code, out = run_on_tree(DEAD, files, "allow.txt")
        self.assertEqual(code, 1, out)
        self.assertEqual(out, "allow.txt: 'core/base/a.hpp gone' lets nothing pass; remove it\n")


class ProcessStateCheck(unittest.TestCase):
    def test_state_is_found(self):
        cases = {
            "a function-local static": ("int& n() {\n  static int count = 0;\n  return count;\n}\n", "count"),
            "a constant pointer to a made object": (
                "Lock& l() {\n  static auto* const lock = new Lock();\n  return *lock;\n}\n",
                "lock",
            ),
            "a namespace-scope variable": ("namespace {\nstd::atomic<bool> g_warned{false};\n}\n", "g_warned"),
            "a static data member": ("struct S {\n  static inline int hits = 0;\n};\n", "hits"),
            "a thread-local": ("void f() {\n  thread_local std::string scratch;\n}\n", "scratch"),
        }
        for what, (code, name) in cases.items():
            with self.subTest(what):
                status, out = run_on_tree(STATE, {"core/base/a.cpp": "namespace corvane {\n" + code + "}\n"})
                self.assertEqual(status, 1, out)
                self.assertIn(f": {name} is a", out)

    def test_constants_functions_and_explained_state_pass(self):
        code = (
            "namespace corvane {\n"
            "constexpr int kLimit = 4;\n"
            'const std::string_view kName = "x";\n'
            'static const char* const kWords[] = {"a", "b"};\n'
            "int twice(int x);\n"
            "static int helper(int x) { return x; }\n"
            "struct T {\n  static T make(int x);\n  static constexpr int kSize = 3;\n  int member = 0;\n};\n"
            "int f() {\n  int local = 0;\n  static constexpr int kStep = 2;\n  return local + kStep;\n}\n"
            "// process-wide: the child registry of the process\n"
            "std::mutex g_children;\n"
            "Registry& registry() {\n"
            "  // process-wide: one lock per file path\n"
            "  static std::mutex mutex;\n"
            "  static std::map<std::string, int> entries;\n"
            "  return x;\n"
            "}\n"
            "}\n"
        )
        self.assertEqual(run_on_tree(STATE, {"core/base/a.cpp": code}), (0, ""))

    def test_a_reason_covers_only_its_run(self):
        code = (
            "void f() {\n"
            "  // process-wide: one lock per file path\n"
            "  static std::mutex mutex;\n"
            "\n"
            "  static int later = 0;\n"
            "}\n"
        )
        status, out = run_on_tree(STATE, {"core/base/a.cpp": code})
        self.assertEqual(status, 1)
        self.assertIn(": later is a function-local static", out)
        self.assertNotIn("mutex", out)

    def test_a_reason_must_say_why(self):
        for reason in ("yes", "needed here", "TODO", "global state for now"):
            with self.subTest(reason):
                code = f"void f() {{\n  // process-wide: {reason}\n  static std::mutex mutex;\n}}\n"
                status, out = run_on_tree(STATE, {"core/base/a.cpp": code})
                self.assertEqual(status, 1, out)
                self.assertIn(": mutex is a function-local static", out)
        # On the declaration's own line, a reason that says nothing does not fall back on one above.
        code = (
            "void f() {\n"
            "  // process-wide: one lock per file path\n"
            "  static std::mutex mutex;\n"
            "  static int later = 0;  // process-wide: yes\n"
            "}\n"
        )
        status, out = run_on_tree(STATE, {"core/base/a.cpp": code})
        self.assertEqual(status, 1, out)
        self.assertIn(": later is a function-local static", out)
        self.assertNotIn("mutex", out)

    def test_tests_are_not_judged(self):
        self.assertEqual(
            run_on_tree(STATE, {"tests/unit/a.cpp": "int& n() { static int c = 0; return c; }\n"}), (0, "")
        )


class HandHelperCheck(unittest.TestCase):
    def test_copies_are_found(self):
        cases = {
            "a trim by hand": 'auto f = t.find_first_not_of(" \\t\\r\\n");',
            "a trim over a named set": "auto l = t.find_last_not_of(kSpace);",
            "a case fold by hand": "c = static_cast<char>(c - 'A' + 'a');",
            "a case fold through the C library": "c = std::tolower(c);",
            "nlohmann's parser": "auto v = nlohmann::json::parse(text, nullptr, false);",
            "nlohmann's parser by alias": "auto v = Json::parse(text);",
        }
        for what, line in cases.items():
            with self.subTest(what):
                status, out = run_on_tree(HELPERS, {"core/ws/a.cpp": "void f() {\n" + line + "\n}\n"})
                self.assertEqual(status, 1, out)
                self.assertIn("core/ws/a.cpp:2:", out)

    def test_sound_forms_and_the_modules_themselves_pass(self):
        files = {
            "core/ws/a.cpp": (
                "int hex(char c) { return c - 'A' + 10; }\n"
                "auto n = name.find_first_not_of('.');\n"
                'auto d = t.find_first_not_of("0123456789");\n'
                "// nlohmann::json::parse( in a comment\n"
                "auto v = codec::parse_json(text);\n"
                "auto w = text::trim_white(t);\n"
            ),
            "core/base/text.cpp": "c = static_cast<char>(c - 'A' + 'a');\n",
            "core/base/json_reader.cpp": "auto v = nlohmann::json::parse(text);\n",
            "tests/unit/b.cpp": "auto v = nlohmann::json::parse(text);\n",
        }
        self.assertEqual(run_on_tree(HELPERS, files), (0, ""))


if __name__ == "__main__":
    unittest.main()
