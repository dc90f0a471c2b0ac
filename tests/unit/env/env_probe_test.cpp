// The probes of the environment snapshot: ffmpeg, the measuring helper's Python, the clock offset.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/env/env_snapshot.hpp"
#include "tests/support/tcp_printer.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/env/env_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace corvane::env;
using corvane::testing::ClockServer;
using corvane::testing::kPython;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using corvane::testing::write_script;

// --- ffmpeg ----------------------------------------------------------------------------

TEST(FfmpegJudgement, VersionLine) {
  // The text after the exact, case-sensitive prefix is taken up to the next blank; one leading n
  // is dropped and what remains must start with a digit. So n6.1.1-3 gives 6.1.1-3, nn6.1 still
  // starts with n and gives nothing, and extra blanks before 6.0 are skipped.
  struct Case {
    const char* line;
    std::optional<std::string> version;
  };
  for (const Case& c : {
           Case{"ffmpeg version n6.1.1-3 Copyright (c) 2000-2023 the FFmpeg developers", "6.1.1-3"},
           Case{"ffmpeg version 7.0.2-full_build-www.gyan.dev Copyright", "7.0.2-full_build-www.gyan.dev"},
           Case{"ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026", "5.1.9-0+deb12u1"},
           Case{"ffmpeg version N-gabcdef Copyright", std::nullopt},
           Case{"ffmpeg version nn6.1 Copyright", std::nullopt},
           Case{"ffmpeg version n", std::nullopt},
           Case{"ffmpeg version ", std::nullopt},
           Case{"ffmpeg version", std::nullopt},
           Case{"ffmpeg version   6.0", "6.0"},
           Case{"FFmpeg version 6.0", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(parse_ffmpeg_version_line(c.line), c.version) << c.line;
  }
}

TEST(FfmpegJudgement, ResolvedFrom) {
  const std::vector<fs::path> shipped{"/opt/hub/resources/ffmpeg", "/opt/hub/ffmpeg"};
  // An accepted path equal to a shipped one is bundled, and the doubled slash shows that paths are
  // compared by their parts, not as text. Otherwise lower-case homebrew in the path decides, even
  // as part of a folder name; /opt/Homebrew does not match and is left to system.
  struct Case {
    std::optional<fs::path> accepted;
    const char* from;
  };
  for (const Case& c : {
           Case{std::nullopt, "none"},
           Case{"/opt/hub/ffmpeg", "bundled"},
           Case{"/opt/hub//resources/ffmpeg", "bundled"},
           Case{"/home/linuxbrew/.linuxbrew/homebrew/bin/ffmpeg", "homebrew"},
           Case{"/opt/homebrew-x/ffmpeg", "homebrew"},
           Case{"/opt/Homebrew/bin/ffmpeg", "system"},
           Case{"/usr/bin/ffmpeg", "system"},
       }) {
    EXPECT_EQ(ffmpeg_resolved_from(c.accepted, shipped), c.from) << (c.accepted ? c.accepted->string() : "none");
  }
}

// A fake ffmpeg that logs its arguments to <path>.log.
void fake_ffmpeg(const fs::path& path, const std::string& on_version, const std::string& on_filters) {
  // $0 is the script's own path, so a fake keeps its log beside itself. The fragments have to exit
  // by themselves; one that does not falls through to exit 9. The listings all start with
  // -hide_banner, so encoders, muxers and filters get the same on_filters answer.
  write_script(path,
               "echo \"$@\" >> \"$0.log\"\n"
               "case \"$1\" in\n"
               "  -version) " +
                   on_version +
                   ";;\n"
                   "  -hide_banner) " +
                   on_filters +
                   ";;\n"
                   "esac\nexit 9\n");
}

std::string args_log(const fs::path& fake) { return read_file(fs::path(fake.string() + ".log")); }

TEST(FfmpegJudgement, FirstCandidateFailingHandsOverToTheSecond) {
  TempDir dir;
  const auto broken = dir / "a/ffmpeg";
  const auto good = dir / "app/ffmpeg";
  // It prints a good version line but exits 1, and the exit code decides: the log below shows that
  // it was asked for -version and nothing more.
  fake_ffmpeg(broken, "echo 'ffmpeg version 9.9'; exit 1", "exit 0");
  fake_ffmpeg(good, "printf 'ffmpeg version n6.1.1-3 Copyright\\r\\nbuilt with gcc\\n'; exit 0",
              "printf ' T.. drawtext V->V Draw text\\n'; exit 4");  // exit code of -filters is not looked at
  const auto facts = probe_ffmpeg({broken, good}, shipped_ffmpeg_candidates(dir / "app"));
  EXPECT_EQ(facts.path, good);
  EXPECT_EQ(facts.version, "6.1.1-3");
  EXPECT_TRUE(facts.drawtext);
  EXPECT_EQ(facts.resolved_from, "bundled");
  EXPECT_EQ(args_log(broken), "-version\n");
  EXPECT_EQ(args_log(good), "-version\n-hide_banner -encoders\n-hide_banner -muxers\n-hide_banner -filters\n");
  // The one listing answers every question with drawtext alone: all else the hub runs is missing.
  EXPECT_THAT(facts.missing,
              ::testing::ElementsAre("encoder:libx264", "encoder:aac", "encoder:mjpeg", "muxer:mp4", "muxer:segment",
                                     "muxer:fifo", "muxer:image2", "filter:overlay", "filter:scale", "filter:scale2ref",
                                     "filter:format", "filter:colorchannelmixer"));

  // The same file outside the shipped places counts as the system's; no drawtext in the listing.
  fake_ffmpeg(good, "echo 'ffmpeg version N-gabcdef'; exit 0", "echo ' T.. overlay VV->V'; echo 'drawtext'");
  // A version that cannot be parsed does not disqualify the program: N-gabcdef is accepted with no
  // version. The bare line drawtext lacks the columns of a filter row and does not count.
  const auto plain = probe_ffmpeg({good}, {});
  EXPECT_EQ(plain.version, std::nullopt);
  EXPECT_FALSE(plain.drawtext);
  EXPECT_EQ(plain.resolved_from, "system");
}

TEST(FfmpegJudgement, NothingWorkingGivesNone) {
  TempDir dir;
  fake_ffmpeg(dir / "ffmpeg", "exit 2", "exit 0");
  // No candidates at all, then one that fails and one that does not exist. The failing one is on
  // the shipped list too, which must not make it bundled.
  for (const auto& candidates : {std::vector<fs::path>{}, std::vector<fs::path>{dir / "ffmpeg", dir / "missing"}}) {
    const auto facts = probe_ffmpeg(candidates, {dir / "ffmpeg"});
    EXPECT_EQ(facts.path, std::nullopt);
    EXPECT_EQ(facts.version, std::nullopt);
    EXPECT_FALSE(facts.drawtext);
    EXPECT_EQ(facts.resolved_from, "none");
  }
}

TEST(FfmpegJudgement, HangingCandidateIsKilledAtTheTimeout) {
  TempDir dir;
  const auto hanging = dir / "hang/ffmpeg";
  const auto good = dir / "good/ffmpeg";
  // exec replaces the shell and keeps its pid, so the noted number is that of the sleeping process
  // itself.
  write_script(hanging, "echo $$ > \"$0.pid\"\nexec sleep 1000\n");
  fake_ffmpeg(good, "echo 'ffmpeg version 6.0'; exit 0", "exit 0");
  // Long enough for the good candidate to answer and the hanging one to note its pid on a loaded machine.
  const auto facts = probe_ffmpeg({hanging, good}, {}, 5s);
  EXPECT_EQ(facts.path, good);
  EXPECT_EQ(facts.version, "6.0");
  const pid_t pid = std::stoi(read_file(fs::path(hanging.string() + ".pid")));
  // Signal 0 sends nothing and just tests whether the pid exists. A killed child that has not been
  // waited for would still be found, so -1 needs both steps.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
}

TEST(FfmpegJudgement, DebianFfmpegHasAVersionAndDrawtext) {
  ASSERT_TRUE(is_existing_file("/usr/bin/ffmpeg")) << "package ffmpeg is missing";
  const auto facts = probe_ffmpeg({"/usr/bin/ffmpeg"}, {});
  ASSERT_TRUE(facts.version);
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(facts.version->front())));
  const auto first_line = run_hidden_command("/usr/bin/ffmpeg", {"-version"}).value();
  // This holds while the program prints its version without the leading n that the parser drops.
  EXPECT_NE(first_line.find("ffmpeg version " + *facts.version), std::string::npos);
  EXPECT_TRUE(facts.drawtext);
  EXPECT_EQ(facts.resolved_from, "system");
  // Debian's ffmpeg has every encoder, muxer and filter the hub runs it with.
  EXPECT_THAT(facts.missing, ::testing::IsEmpty());
}

// --- Python ---------------------------------------------------------------------------

TEST(PythonProbe, ScriptIsTwelveLinesOf254Bytes) {
  // An edit of the script has to be matched here: its size and line count are pinned, and so is
  // its end.
  EXPECT_EQ(kPythonProbeScript.size(), 254u);
  EXPECT_EQ(std::count(kPythonProbeScript.begin(), kPythonProbeScript.end(), '\n'), 12);
  EXPECT_TRUE(kPythonProbeScript.ends_with("print('SCIPY=MISSING')\n"));
}

TEST(PythonProbe, ParserTable) {
  // Keys count at the very start of a line and in upper case. Values are trimmed, carriage returns
  // included; a blank PYVER gives no version, and of two PYVER lines the last wins, so 3.9.0
  // yields to 3.10.2. OK is enough with or without a version after it.
  struct Case {
    const char* text;
    std::optional<std::string> version;
    bool numpy, scipy;
  };
  for (const Case& c : {
           Case{"PYVER=3.11.4\nNUMPY=OK 1.26.0\nSCIPY=MISSING\n", "3.11.4", true, false},
           Case{"PYVER=3.12.1\r\nNUMPY=MISSING\r\nSCIPY=OK 1.11\r\n", "3.12.1", false, true},
           Case{"PYVER=  \nNUMPY=OK\n", std::nullopt, true, false},
           Case{"PYVER=3.9.0\nPYVER= 3.10.2 \n", "3.10.2", false, false},
           Case{"numpy=OK\n NUMPY=OK\nwarning: something\n", std::nullopt, false, false},
           Case{"", std::nullopt, false, false},
       }) {
    SCOPED_TRACE(c.text);
    const auto out = parse_python_probe_output(c.text);
    EXPECT_EQ(out.version, c.version);
    EXPECT_EQ(out.numpy, c.numpy);
    EXPECT_EQ(out.scipy, c.scipy);
  }
}

// end='' keeps the newline out, so the result can be compared as it is. value() throws if the
// interpreter fails.
std::string python_version_of(const std::string& interpreter) {
  return run_hidden_command(interpreter, {"-c", "import platform; print(platform.python_version(), end='')"}).value();
}

// A failed import makes Python exit with an error, which shows here as a result without a value.
bool imports(const std::string& interpreter, const std::string& module) {
  return run_hidden_command(interpreter, {"-c", "import " + module}).has_value();
}

TEST(PythonProbe, SystemPythonWithNumpy) {
  // The blanks around the path must be trimmed. kPython lies outside /opt/corvane, so the mode is
  // system.
  const auto sidecar = probe_python_sidecar(std::string("  ") + kPython + "\t", fs::path("/opt/corvane"));
  EXPECT_EQ(sidecar.mode, "system");
  EXPECT_TRUE(sidecar.present);
  EXPECT_EQ(sidecar.version, python_version_of(kPython));
  EXPECT_TRUE(sidecar.numpy) << "package python3-numpy is missing";
  // scipy may or may not be on the machine, so the probe is held against a direct import.
  EXPECT_EQ(sidecar.scipy, imports(kPython, "scipy"));
}

// A virtual environment of the system interpreter: bare, or with the system's packages and a
// stand-in scipy of its own.
fs::path make_venv(const fs::path& where, bool system_site_packages) {
  std::vector<std::string> args{"-m", "venv", "--without-pip"};
  if (system_site_packages) args.push_back("--system-site-packages");
  args.push_back(where.string());
  if (!run_hidden_command(kPython, args, 60s)) throw std::runtime_error("venv failed");
  return where / "bin/python3";
}

TEST(PythonProbe, VenvWithoutSitePackagesHasNoNumpy) {
  TempDir dir;
  const auto python = make_venv(dir / "venv", false);
  const auto sidecar = probe_python_sidecar(python.string(), std::nullopt);
  EXPECT_EQ(sidecar.mode, "system");
  EXPECT_TRUE(sidecar.present);
  EXPECT_EQ(sidecar.version, python_version_of(kPython));
  EXPECT_FALSE(sidecar.numpy);
  EXPECT_FALSE(sidecar.scipy);
}

TEST(PythonProbe, ScipyIsSeenWhenItImports) {
  // Debian's python3-scipy cannot be installed next to the build's Boost, so this venv carries a
  // minimal scipy package of its own on top of the system's numpy.
  TempDir dir;
  const auto python = make_venv(dir / "venv", true);
  // The venv itself is asked for its package folder, since that path differs between Python
  // versions.
  const auto site =
      run_hidden_command(python.string(), {"-c", "import sysconfig; print(sysconfig.get_paths()['purelib'], end='')"});
  ASSERT_TRUE(site);
  fs::create_directories(fs::path(*site) / "scipy");
  write_file(fs::path(*site) / "scipy/__init__.py", "__version__ = '1.10.1'\n");
  const auto sidecar = probe_python_sidecar(python.string(), std::nullopt);
  EXPECT_TRUE(sidecar.present);
  EXPECT_TRUE(sidecar.numpy);
  EXPECT_TRUE(sidecar.scipy);
}

TEST(PythonProbe, ModeFollowsTheProgramFolder) {
  TempDir dir;
  const auto inside = dir / "app/python/bin/python3";
  fs::create_directories(inside.parent_path());
  // The link points out of the program folder, yet the mode is embedded: the path as configured
  // decides, not its target.
  fs::create_symlink(kPython, inside);
  struct Case {
    std::string setting;
    std::optional<fs::path> program_folder;
    const char* mode;
    bool present;
  };
  // dir/ap is a text prefix of dir/app but not a parent folder, so it gives system; a trailing
  // slash on the folder changes nothing. Blank settings and a missing file give none.
  for (const Case& c : {
           Case{inside.string(), dir / "app", "embedded", true},
           Case{inside.string(), fs::path(dir / "app").string() + "/", "embedded", true},
           Case{inside.string(), dir / "ap", "system", true},
           Case{inside.string(), std::nullopt, "system", true},
           Case{"python3", fs::path("/usr/bin"), "system", true},  // a bare name is never embedded
           Case{"", dir / "app", "none", false},
           Case{" \t ", dir / "app", "none", false},
           Case{(dir / "app/python/bin/missing").string(), dir / "app", "none", false},
       }) {
    SCOPED_TRACE(c.setting);
    const auto sidecar = probe_python_sidecar(c.setting, c.program_folder);
    EXPECT_EQ(sidecar.mode, c.mode);
    EXPECT_EQ(sidecar.present, c.present);
    if (!c.present) {
      EXPECT_EQ(sidecar.version, std::nullopt);
      EXPECT_FALSE(sidecar.numpy || sidecar.scipy);
    }
  }
}

TEST(PythonProbe, FailingInterpreterCountsAsNone) {
  TempDir dir;
  // The output is well formed and the script lies in the program folder, but exit code 1 overrides
  // both and not even numpy is believed.
  write_script(dir / "python", "echo 'PYVER=3.11.4'; echo 'NUMPY=OK'; exit 1\n");
  const auto sidecar = probe_python_sidecar((dir / "python").string(), dir.path());
  EXPECT_EQ(sidecar.mode, "none");
  EXPECT_FALSE(sidecar.present);
  EXPECT_FALSE(sidecar.numpy);
}

// --- clock offset ------------------------------------------------------------------------

TEST(ClockOffset, DateHeaderParsing) {
  // 1994-11-15 08:12:31 UTC
  constexpr std::int64_t kMs = 784887151000;
  struct Case {
    const char* value;
    std::optional<std::int64_t> ms;
  };
  // The day name may be left out, but if given it needs three letters and one comma and has to fit
  // the date. Letter case of day and month, tabs and doubled blanks do not matter. Missing seconds
  // count as 0: 08:12 is 31 s, or 31000 ms, before kMs. Hours need two digits and years four, the
  // zone must be GMT, and no further text may follow it.
  for (const Case& c : {
           Case{"Tue, 15 Nov 1994 08:12:31 GMT", kMs},
           Case{"15 Nov 1994 08:12:31 GMT", kMs},
           Case{"Tue,15 Nov 1994 08:12:31 GMT", kMs},
           Case{"Tue,, 15 Nov 1994 08:12:31 GMT", std::nullopt},
           Case{", 15 Nov 1994 08:12:31 GMT", std::nullopt},
           Case{"Tue,\t15  Nov 1994 08:12:31 GMT", kMs},
           Case{"tue, 15 nov 1994 08:12:31 GMT", kMs},
           Case{"Tue, 15 Nov 1994 08:12 GMT", kMs - 31000},
           Case{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
           Case{"Mon, 15 Nov 1994 08:12:31 GMT", std::nullopt},  // wrong day name
           Case{"Tue, 15 Nov 1994 08:12:31 +0000", std::nullopt},
           Case{"Tue, 15 Nov 1994 08:12:31", std::nullopt},
           Case{"Tue, 15 Nov 1994 08:12:31 GMT x", std::nullopt},
           Case{"Tue, 31 Feb 1994 08:12:31 GMT", std::nullopt},
           Case{"Tue, 15 Nov 94 08:12:31 GMT", std::nullopt},
           Case{"Tue, 15 Nov 1994 24:00:00 GMT", std::nullopt},
           Case{"Tue, 15 Nov 1994 8:12:31 GMT", std::nullopt},
           Case{"Tuesday, 15 Nov 1994 08:12:31 GMT", std::nullopt},
           Case{"Tue, 15 Nov 1994 08:12:31 GMT\xc2\xa0", std::nullopt},  // not ASCII
           Case{"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(parse_http_date_ms(c.value), c.ms) << c.value;
  }
}

TEST(ClockOffset, MidpointOfSendAndHead) {
  const auto server = parse_http_date_ms("Mon, 01 Jan 2024 01:00:00 GMT").value();
  // The offset is server time minus the midpoint of t0 and t1: (900 + 1100) / 2 = 1000 ms after
  // the server's second gives -1000. Negative means the server is behind.
  const std::int64_t t0 = server + 900;   // 01:00:00.900
  const std::int64_t t1 = server + 1100;  // 01:00:01.100
  EXPECT_EQ(clock_offset_ms(t0, t1, server), -1000);
  EXPECT_EQ(clock_offset_ms(0, 1, 0), 0);  // halving truncates toward zero
  // The sum -3 halves to -1, not -2, so the result is 0 - (-1) = 1.
  EXPECT_EQ(clock_offset_ms(-3, 0, 0), 1);
  EXPECT_EQ(clock_probe_url("https://x.example//"), "https://x.example/rest/v1/");
  EXPECT_EQ(clock_probe_url("https://x.example/base"), "https://x.example/base/rest/v1/");
}

// Lets requests reach the loopback server directly even where a proxy is configured; both
// spellings are set because programs differ in which one they read.
class ClockOffsetServer : public ::testing::Test {
 protected:
  ScopedEnv no_proxy_{"no_proxy", "*"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
};

TEST_F(ClockOffsetServer, DateAnHourAheadOnA401) {
  // A large body must not cost the measurement: only the head is needed.
  ClockServer server({"--offset", "3600", "--body-size", "2000000"});
  const auto offset = measure_clock_offset({server.base_url(), "anon-key"}, corvane::system_clock());
  ASSERT_TRUE(offset);
  // 3600 s are 3,600,000 ms. The five seconds of slack cover the Date header's whole-second steps
  // and the time the request takes.
  EXPECT_NEAR(static_cast<double>(*offset), 3'600'000.0, 5'000.0);
}

TEST_F(ClockOffsetServer, MissingOrGarbageDateGivesNothing) {
  // A new server per mode, so next_request() below can return nothing but this mode's request. It
  // shows that the empty result came from the header, not from a request that was not sent.
  for (const char* mode : {"none", "garbage"}) {
    SCOPED_TRACE(mode);
    ClockServer server({"--date", mode});
    EXPECT_EQ(measure_clock_offset({server.base_url(), "k"}, corvane::system_clock()), std::nullopt);
    EXPECT_EQ(server.next_request()["path"], "/rest/v1/");  // the request was made
  }
}

TEST_F(ClockOffsetServer, TrailingSlashesAndBothKeyHeaders) {
  ClockServer server({});
  const std::string key = "eyJhbGciOiJIUzI1NiJ9.anon";
  ASSERT_TRUE(measure_clock_offset({server.base_url() + "//", key}, corvane::system_clock()));
  const auto seen = server.next_request();
  EXPECT_EQ(seen["path"], "/rest/v1/");
  // Names keep their case here. A missing header reads as an empty string, which fails the
  // comparison.
  std::map<std::string, std::string> headers;
  for (const auto& h : seen["headers"]) headers[h[0].get<std::string>()] = h[1].get<std::string>();
  EXPECT_EQ(headers["apikey"], key);
  EXPECT_EQ(headers["Authorization"], "Bearer " + key);
}

TEST_F(ClockOffsetServer, NoRequestWithoutBothCoordinatesOrAPeer) {
  ClockServer server({});
  // Without a key or without a base URL the measurement ends before a request is made; the check
  // at the end relies on that.
  EXPECT_EQ(measure_clock_offset({server.base_url(), ""}, corvane::system_clock()), std::nullopt);
  EXPECT_EQ(measure_clock_offset({"", "k"}, corvane::system_clock()), std::nullopt);
  // A loopback port bound by the test but not listening: connecting is refused.
  corvane::testing::RefusingPort refusing;
  EXPECT_EQ(
      measure_clock_offset({"http://127.0.0.1:" + std::to_string(refusing.port()), "k"}, corvane::system_clock(), 2s),
      std::nullopt);
  // The first request the server sees is this one: the two above were never sent.
  ASSERT_TRUE(measure_clock_offset({server.base_url(), "k"}, corvane::system_clock()));
  // The quotes make this a match of the whole header value. A request from the call with the empty
  // key would not contain it, so finding it shows that nothing was sent before.
  EXPECT_NE(server.next_request()["headers"].dump().find("\"Bearer k\""), std::string::npos);
}

}  // namespace
