"""The error-text check on small source trees: the shapes of a decision on an error's words that it
names, the code it lets be, and its allowlist."""
import os
import unittest

from checker_tree import run_on_tree

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_error_text.py")
ADVICE = "a decision on an error's words; carry a kind, a status or a field"


def run(files, allowlist=""):
    return run_on_tree(CHECKER, {**files, "allow.txt": allowlist}, "allow.txt")


class ErrorTextCheck(unittest.TestCase):
    def test_decisions_on_words_are_named(self):
        cases = {
            "a name set from an error's text, searched for a status": (
                {
                    "core/a/status.cpp": "bool moved(const Reply& reply) {\n"
                    "  const std::string& text = reply.error().text;\n"
                    '  return text.find("409") != std::string::npos;\n'
                    "}\n"
                },
                ['core/a/status.cpp:3: text .find("409")'],
            ),
            "a display text searched for a time-out": (
                {
                    "core/a/scale.cpp": "void round(Loop& loop) {\n"
                    "  const auto report = read();\n"
                    "  if (!report) {\n"
                    "    const auto text = report.error().display_text();\n"
                    '    if (text.find("超时") != std::string::npos) return;\n'
                    "  }\n"
                    "}\n"
                },
                ['core/a/scale.cpp:5: text .find("超时")'],
            ),
            "a status text copied, then searched for the note it may hold": (
                {
                    "core/a/note.cpp": "std::string noted(std::string_view status) {\n"
                    "  std::string out(status);\n"
                    '  if (out.find("降级") == std::string::npos) out += kNote;\n'
                    "  return out;\n"
                    "}\n"
                },
                ['core/a/note.cpp:3: out .find("降级")'],
            ),
            "a prefix built from a literal, cut off a parameter that a call hands an error text": (
                {
                    "core/a/run.cpp": "std::string reason_of(const std::string& text, const std::string& program) {\n"
                    '  const std::string prefix = "cannot start " + program + ": ";\n'
                    "  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;\n"
                    "}\n"
                    "Status go() {\n"
                    "  auto spawned = spawn();\n"
                    '  if (!spawned) return fail(reason_of(spawned.error().text, "python3"));\n'
                    "}\n"
                },
                [
                    "core/a/run.cpp:3: text .starts_with(prefix)",
                    "core/a/run.cpp:3: text .substr(prefix.size()) by a literal's length",
                ],
            ),
            "a function of one file fed an error text by a call in another": (
                {
                    "core/a/rest.cpp": "bool is_mismatch(std::string_view text) {\n"
                    '  return text.starts_with("Supabase 4") || text.find(kCode) != std::string_view::npos;\n'
                    "}\n",
                    "core/b/sync.cpp": "void sync() {\n"
                    "  auto reply = post();\n"
                    "  if (!reply && is_mismatch(reply.error().text)) retry();\n"
                    "}\n",
                },
                ['core/a/rest.cpp:2: text .starts_with("Supabase 4")', "core/a/rest.cpp:2: text .find(kCode)"],
            ),
            "comparisons either way round, free searches, a lowered text": (
                {
                    "app/c.cpp": "void f(const Error& e, const Result<Port>& port) {\n"
                    '  if (e.text == "gone") return;\n'
                    '  if ("gone" != e.message()) return;\n'
                    '  if (contains(e.text, "busy")) return;\n'
                    '  if (text::ascii_lower(port.error().text).find("denied") != npos) return;\n'
                    '  if (contains_any(e.what(), {"a", "b"})) return;\n'
                    "}\n"
                },
                [
                    'app/c.cpp:2: e.text == "gone"',
                    'app/c.cpp:3: e.message() "gone" ==/!=',
                    'app/c.cpp:4: e.text contains(…, "busy")',
                    'app/c.cpp:5: text::ascii_lower(port.error().text) .find("denied")',
                    'app/c.cpp:6: e.what() contains_any(…, {"a", "b"})',
                ],
            ),
            "a cut of the text compared with a literal, either way round": (
                {
                    "core/a/cut.cpp": "bool busy(const Error& e) {\n"
                    '  if (e.text.substr(0, 4) == "busy") return true;\n'
                    "  return kBusy != e.message().substr(0, 4);\n"
                    "}\n"
                },
                [
                    'core/a/cut.cpp:2: e.text .substr(0, 4) == "busy"',
                    "core/a/cut.cpp:3: e.message() kBusy != .substr(0, 4)",
                ],
            ),
            "a regular expression matched against the text": (
                {
                    "core/a/re.cpp": "bool refused(const Error& e, const std::string& reason) {\n"
                    '  static const std::regex kRefused("refus(ed|al)");\n'
                    "  if (std::regex_search(e.text, kRefused)) return true;\n"
                    "  return std::regex_match(reason.begin(), reason.end(), kRefused);\n"
                    "}\n"
                },
                ["core/a/re.cpp:3: e.text regex_search(…)", "core/a/re.cpp:4: reason regex_match(…)"],
            ),
            "a text cut by a literal's length": (
                {
                    "core/a/len.cpp": "std::string rest(Error e, std::string_view reason) {\n"
                    '  const std::string prefix = "cannot start: ";\n'
                    '  reason.remove_prefix(sizeof("x: ") - 1);\n'
                    '  e.text.erase(0, std::strlen("error: "));\n'
                    "  return e.text.substr(prefix.size());\n"
                    "}\n"
                },
                [
                    'core/a/len.cpp:3: reason .remove_prefix(sizeof("x: ") - 1) by a literal\'s length',
                    'core/a/len.cpp:4: e.text .erase(0, std::strlen("error: ")) by a literal\'s length',
                    "core/a/len.cpp:5: e.text .substr(prefix.size()) by a literal's length",
                ],
            ),
            "a parameter named for an error": (
                {
                    "updater-service/d.cpp": 'Kind classify(std::string_view error_text) { return error_text.ends_with("X") ? a : b; }\n'
                },
                ['updater-service/d.cpp:1: error_text .ends_with("X")'],
            ),
        }
        for name, (files, found) in cases.items():
            with self.subTest(name):
                code, out = run(files)
                self.assertEqual(code, 1, out)
                lines = out.splitlines()
                self.assertEqual(lines[:-1], [f"{line}: {ADVICE}" for line in found])
                self.assertTrue(lines[-1].startswith(f"{len(found)} problem(s) of code reading an error's words"))

    def test_code_that_reads_no_error_words_passes(self):
        files = {
            "core/a/fine.cpp": 'bool live(std::string_view status) { return status == "active" || status == kEnded; }\n'
            "bool moved(const Error& e) { return e.status == 409 || e.kind == ErrorKind::kTableMissing; }\n"
            'bool proof(const Error& e) { return e.peer_code == "HUB_PROOF_INVALID"; }\n'
            'bool head(std::string_view line) { return line.starts_with("HTTP/"); }\n'
            'bool kind(const Args& args) { return args.text("kind") == "label"; }\n'
            "std::string shown(const Error& e) { return e.text.substr(0, kMaxShown); }\n"
            "std::string tail(const Error& e, std::size_t at) { return e.text.substr(at + 1); }\n"
            'bool line(const std::string& row) { return std::regex_search(row, std::regex("^#")); }\n'
            "std::string why(const Error& e) { return e.cause(); }\n"
            '// if (e.text.find("409")) is only a comment\n'
            'const char* kShown = "e.text.find(\\"409\\")";\n'
            '/* e.message() == "x" */\n',
            "core/b/outside.cpp": "bool done(const Line& line) {\n"
            '  return line.text.find("ffmpeg version") != std::string::npos;\n'
            "}\n",
            "docs/x.cpp": 'void f(const Error& e) { e.text.find("not a code folder"); }\n',
        }
        allowlist = "core/b/outside.cpp line.text  -- reads another program's log lines\n"
        self.assertEqual(run(files, allowlist), (0, ""))

    def test_allowlist_entries_need_a_reason_and_a_use(self):
        files = {"core/a/x.cpp": "int f() { return 0; }\n"}
        cases = {
            "no reason": ("core/a/x.cpp text\n", "allow.txt:1: expected '<file> <key>  -- <reason>'"),
            "a stale entry": (
                "core/a/x.cpp text  -- once read\n",
                "allow.txt: 'core/a/x.cpp text' lets nothing pass; remove it",
            ),
            "no such file": (
                "core/a/y.cpp text  -- gone\n",
                "allow.txt: 'core/a/y.cpp text' names no file of the tree",
            ),
        }
        for name, (allowlist, problem) in cases.items():
            with self.subTest(name):
                code, out = run(files, allowlist)
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines()[0], problem)


if __name__ == "__main__":
    unittest.main()
