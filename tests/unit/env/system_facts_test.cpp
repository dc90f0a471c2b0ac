#include "core/env/system_facts.hpp"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/env/env_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace corvane::env;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using corvane::testing::write_script;

// --- text helpers -------------------------------------------------------------------------

TEST(EnvText, LinesWordsAndTrimming) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(corvane::text::lines(""), V{});
  EXPECT_EQ(corvane::text::lines("a\n"), V{"a"});
  EXPECT_EQ(corvane::text::lines("a\r\n\nb\r\r\nc"), (V{"a", "", "b\r", "c"}));
  // U+00A0, U+3000 and a tab separate words; U+200B (zero-width space) is no white space.
  EXPECT_EQ(corvane::text::words(" a\xc2\xa0"
                                 "b\t\xe3\x80\x80"
                                 "c\xe2\x80\x8b"
                                 "d "),
            (V{"a", "b",
               "c\xe2\x80\x8b"
               "d"}));
  EXPECT_EQ(corvane::text::trim_white("\xe2\x80\x83 x y\r\r\xc2\x85"), "x y");
  EXPECT_EQ(corvane::text::trim_white(" \t "), "");
}

TEST(EnvText, NumbersAndVersionGroups) {
  EXPECT_EQ(corvane::text::parse_u64("+42"), 42u);
  EXPECT_EQ(corvane::text::parse_u64("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "1 ", "18446744073709551616", "0x10", "++1"}) {
    EXPECT_FALSE(corvane::text::parse_u64(bad)) << bad;
  }
  EXPECT_EQ(corvane::text::version_number_groups("Version 10.0.19045.3803"),
            (std::vector<std::uint64_t>{10, 0, 19045, 3803}));
  EXPECT_EQ(corvane::text::version_number_groups("99999999999999999999.1"), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(corvane::text::version_number_groups("none").empty());
}

// --- run_hidden_command -------------------------------------------------------------------

TEST(RunHiddenCommand, OutputOnlyOnCleanExit) {
  TempDir dir;
  const auto script = dir / "tool";
  write_script(script,
               "echo out; echo err >&2\n"
               "case \"$1\" in ok) exit 0;; bytes) printf 'a\\377b\\n'; exit 0;; stdin) cat; exit 0;; esac\n"
               "exit 3\n");
  EXPECT_EQ(run_hidden_command(script.string(), {"ok"}), "out\n");  // standard error dropped
  EXPECT_EQ(run_hidden_command(script.string(), {"fail"}), std::nullopt);
  EXPECT_EQ(run_hidden_command(script.string(), {"bytes"}),
            "out\na\xef\xbf\xbd"
            "b\n");
  // Standard input is closed: cat ends at once.
  EXPECT_EQ(run_hidden_command(script.string(), {"stdin"}), "out\n");
  EXPECT_EQ(run_hidden_command((dir / "missing").string(), {}), std::nullopt);
  EXPECT_EQ(run_hidden_command("", {}), std::nullopt);
  EXPECT_EQ(run_hidden_command("sh", {"-c", "printf found"}), "found");  // a bare name is searched on PATH

  // The exit code is handed on for callers that judge the output whatever it is.
  const auto failed = run_hidden(script.string(), {"fail"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 3);
  EXPECT_EQ(failed->output, "out\n");
  const auto killed = run_hidden("sh", {"-c", "echo before; kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, std::nullopt);
  EXPECT_EQ(killed->output, "before\n");
  EXPECT_EQ(run_hidden((dir / "missing").string(), {}), std::nullopt);
}

// Whether the process is gone or a zombie waiting for its reaper.
bool process_ended(pid_t pid) {
  const std::string stat = corvane::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
}

TEST(RunHiddenCommand, ChildPastTheTimeoutIsKilledWithItsGroup) {
  TempDir dir;
  const auto script = dir / "hang";
  write_script(script, "echo $$ > '" + (dir / "pid").string() + "'\necho partial\n" + "sleep 1000 &\necho $! > '" +
                           (dir / "sleep").string() + "'\nwait\n");
  // Long enough for the script to have written both files however loaded the machine.
  EXPECT_EQ(run_hidden_command(script.string(), {}, 5s), std::nullopt);
  const pid_t shell = std::stoi(corvane::testing::read_file(dir / "pid"));
  const pid_t sleeper = std::stoi(corvane::testing::read_file(dir / "sleep"));
  // The shell was reaped by us; its child was killed with the group and is left to its reaper.
  EXPECT_EQ(::kill(shell, 0), -1);
  bool sleeper_ended = false;
  for (int i = 0; i < 600 && !(sleeper_ended = process_ended(sleeper)); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sleeper_ended);
}

// --- pure parsers --------------------------------------------------------------------------

TEST(SystemFacts, KernelBaseline) {
  struct Case {
    const char* release;
    bool ok;
  };
  for (const Case& c :
       {Case{"5.3", true}, Case{"5.3.0", true}, Case{"5.2.21", false}, Case{"5.10.0-28-amd64", true},
        Case{"6.1.0-18-amd64", true}, Case{"4.19.0-26-amd64", false}, Case{"6", true}, Case{"5", false},
        Case{"10.0", true}, Case{"", false}, Case{"linux-6.1", false}, Case{"3.10.0-1160.el7", false}}) {
    EXPECT_EQ(os_baseline_ok(c.release), c.ok) << c.release;
  }
}

TEST(SystemFacts, CpuPercentBetweenTwoSamples) {
  const std::string a = "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\nintr 5\n";
  // 100 more busy (user 60, system 20, irq 10, steal 10), 300 more idle (idle 250, iowait 50).
  const std::string b = "cpu  160 0 120 1050 50 10 0 10 7 0\ncpu0 1 2 3 4\n";
  EXPECT_FLOAT_EQ(cpu_percent_between(a, b).value(), 25.0f);
  EXPECT_FLOAT_EQ(cpu_percent_between("cpu 0 0 0 0\n", "cpu 100 0 0 0\n").value(), 100.0f);
  EXPECT_EQ(cpu_percent_between(a, a), std::nullopt);                          // no time passed
  EXPECT_EQ(cpu_percent_between(b, a), std::nullopt);                          // counters went back
  EXPECT_EQ(cpu_percent_between("cpu0 1 2 3 4\n", b), std::nullopt);           // no aggregate line
  EXPECT_EQ(cpu_percent_between("cpu 1 2 3\n", "cpu 2 3 4\n"), std::nullopt);  // too few fields
  EXPECT_EQ(cpu_percent_between("cpu 1 x 3 4\n", b), std::nullopt);
}

TEST(SystemFacts, MeminfoNeedsBothValues) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> used, total;
  };
  for (const Case& c : {
           Case{"MemTotal:       1000 kB\nMemFree: 10 kB\nMemAvailable:    250 kB\n", 750 * 1024, 1000 * 1024},
           Case{"MemAvailable: 2000 kB\nMemTotal: 1000 kB\n", 0, 1000 * 1024},  // more available than total
           Case{"MemTotal: 1000 kB\n", std::nullopt, std::nullopt},
           Case{"MemAvailable: 1000 kB\n", std::nullopt, std::nullopt},
           Case{"MemTotal: 1000 kB\nMemAvailable: lots\n", std::nullopt, std::nullopt},
           Case{"MemTotal: 1000 kB\nMemAvailable: 10 kB\nMemTotal: 4000 kB\n", 3990 * 1024, 4000 * 1024},
           Case{"MemTotal: 18446744073709551615 kB\nMemAvailable: 1 kB\n", std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    const auto mem = parse_meminfo(c.text);
    ASSERT_EQ(mem.has_value(), c.total.has_value());
    if (mem) {
      EXPECT_EQ(mem->used_bytes, *c.used);
      EXPECT_EQ(mem->total_bytes, *c.total);
    }
  }
}

TEST(SystemFacts, OsReleaseValues) {
  const std::string text =
      "# a comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "PRETTY_NAME=\"Debian \\\"GNU\\\"/Linux 12 \\$x\"\n"
      "VERSION_ID='12'\n"
      "ID=debian\n"
      "ID=debian2\n";
  EXPECT_EQ(os_release_value(text, "PRETTY_NAME"), "Debian \"GNU\"/Linux 12 $x");
  EXPECT_EQ(os_release_value(text, "VERSION_ID"), "12");
  EXPECT_EQ(os_release_value(text, "ID"), "debian2");
  EXPECT_EQ(os_release_value(text, "VERSION"), std::nullopt);
  EXPECT_EQ(os_release_value(text, "NAM"), std::nullopt);
}

TEST(SystemFacts, HostNameChain) {
  using O = std::optional<std::string>;
  struct Case {
    O computername, hostname, system;
    const char* expected;
  };
  for (const Case& c : {
           Case{" desk-7 ", "other", "sys", "desk-7"},
           Case{"   ", " packer\t", "sys", "packer"},
           Case{std::nullopt, std::nullopt, " station ", "station"},
           Case{"", "", "", "hub"},
           Case{std::nullopt, std::nullopt, std::nullopt, "hub"},
       }) {
    EXPECT_EQ(choose_host_name(c.computername, c.hostname, c.system), c.expected);
  }
  ScopedEnv computername("COMPUTERNAME", " from-env ");
  EXPECT_EQ(computer_host_name(), "from-env");
}

// --- facts from a fixture tree -----------------------------------------------------------

class FactFixture : public ::testing::Test {
 protected:
  FactFixture() {
    fs::create_directories(dir_ / "proc");
    fs::create_directories(dir_ / "etc");
    write_file(dir_ / "proc/stat", "cpu  10 0 10 80 0 0 0 0 0 0\ncpu0 10 0 10 80 0 0 0 0 0 0\n");
    write_file(dir_ / "proc/meminfo",
               "MemTotal:       16000000 kB\nMemFree:         1000 kB\nMemAvailable:    4000000 kB\n");
    write_file(dir_ / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
  }
  FactSource source() const {
    FactSource s;
    s.root = dir_.path();
    s.uname = UnameFacts{"6.1.0-18-amd64", "aarch64"};
    s.cpu_sample_gap = 0ms;
    return s;
  }
  TempDir dir_;
  ScopedEnv computername_{"COMPUTERNAME", "desk-3"};
};

TEST_F(FactFixture, GivesExactFacts) {
  const OsFacts os = os_facts(source());
  EXPECT_EQ(os.name, "Linux");
  EXPECT_EQ(os.version, "6.1.0-18-amd64");
  EXPECT_EQ(os.description, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os.build, "12");
  EXPECT_EQ(os.machine, "aarch64");
  EXPECT_EQ(os_version_text(source()), "Linux 6.1.0-18-amd64");

  const SystemFacts facts = collect_system_facts(source());
  EXPECT_EQ(facts.hostname, "desk-3");
  EXPECT_EQ(facts.os, "Linux");
  EXPECT_EQ(facts.os_version, "6.1.0-18-amd64");
  EXPECT_EQ(facts.cpu_percent, std::nullopt);  // both samples equal: no time passed
  EXPECT_EQ(facts.mem_total_bytes, 16000000ull * 1024);
  EXPECT_EQ(facts.mem_used_bytes, 12000000ull * 1024);
}

TEST_F(FactFixture, OneMeminfoLineLeavesBothValuesOut) {
  write_file(dir_ / "proc/meminfo", "MemTotal:       16000000 kB\n");
  const SystemFacts facts = collect_system_facts(source());
  EXPECT_EQ(facts.mem_total_bytes, std::nullopt);
  EXPECT_EQ(facts.mem_used_bytes, std::nullopt);
}

TEST_F(FactFixture, MissingFilesFallBack) {
  fs::remove(dir_ / "etc/os-release");
  fs::create_directories(dir_ / "usr/lib");
  write_file(dir_ / "usr/lib/os-release", "PRETTY_NAME=\"Fallback OS\"\n");
  EXPECT_EQ(os_facts(source()).description, "Fallback OS");
  EXPECT_EQ(os_facts(source()).build, std::nullopt);

  fs::remove(dir_ / "usr/lib/os-release");
  fs::remove(dir_ / "proc/stat");
  fs::remove(dir_ / "proc/meminfo");
  auto s = source();
  s.uname = UnameFacts{"", "x86_64"};
  const OsFacts os = os_facts(s);
  EXPECT_EQ(os.description, "Linux");
  EXPECT_EQ(os.build, std::nullopt);
  EXPECT_EQ(os_version_text(s), "Linux");
  const SystemFacts facts = collect_system_facts(s);
  EXPECT_EQ(facts.cpu_percent, std::nullopt);
  EXPECT_EQ(facts.mem_total_bytes, std::nullopt);
  EXPECT_EQ(facts.os_version, "");
}

// --- the real machine ------------------------------------------------------------------

std::string tool_output(const std::string& program, const std::vector<std::string>& args) {
  auto out = run_hidden_command(program, args);
  if (!out) throw std::runtime_error(program + " failed");
  return *out;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(SystemFactsReal, MatchUnameAndOsRelease) {
  const OsFacts os = os_facts();
  EXPECT_EQ(os.version, first_line(tool_output("uname", {"-r"})));
  EXPECT_EQ(os.machine, first_line(tool_output("uname", {"-m"})));
  const auto pretty = tool_output("sh", {"-c", ". /etc/os-release; printf %s \"$PRETTY_NAME\""});
  const auto version_id = tool_output("sh", {"-c", ". /etc/os-release; printf %s \"$VERSION_ID\""});
  EXPECT_EQ(os.description, pretty.empty() ? "Linux" : pretty);
  EXPECT_EQ(os.build, version_id.empty() ? std::nullopt : std::optional<std::string>(version_id));
  EXPECT_EQ(os_version_text(), "Linux " + os.version);

  const SystemFacts facts = collect_system_facts();
  ASSERT_TRUE(facts.cpu_percent);
  EXPECT_GE(*facts.cpu_percent, 0.0f);
  EXPECT_LE(*facts.cpu_percent, 100.0f);
  ASSERT_TRUE(facts.mem_total_bytes && facts.mem_used_bytes);
  EXPECT_GT(*facts.mem_total_bytes, 0u);
  EXPECT_LE(*facts.mem_used_bytes, *facts.mem_total_bytes);
  EXPECT_FALSE(facts.hostname.empty());
}

TEST(SystemFactsReal, StorageMatchesDf) {
  TempDir dir;
  std::istringstream df(tool_output("df", {"-B1", "--output=size,avail", dir.path().string()}));
  std::string header_size, header_avail;
  std::uint64_t size = 0, avail = 0;
  df >> header_size >> header_avail >> size >> avail;
  ASSERT_GT(size, 0u);
  // A folder not made yet counts on the volume of its nearest existing parent.
  for (const fs::path& folder : {dir.path(), dir / "not/made/yet"}) {
    SCOPED_TRACE(folder.string());
    const auto space = storage_space(folder);
    ASSERT_TRUE(space);
    EXPECT_EQ(space->total_bytes, size);
    // Other tests write files meanwhile; the free space only has to be the same volume's.
    const double drift = std::abs(static_cast<double>(space->free_bytes) - static_cast<double>(avail));
    EXPECT_LT(drift, 512.0 * 1024 * 1024);
  }
  EXPECT_TRUE(storage_space(""));
}

}  // namespace
