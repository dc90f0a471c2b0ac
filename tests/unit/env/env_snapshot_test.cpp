#include "core/env/env_snapshot.hpp"

#include <atomic>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "core/platform/process.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/env/env_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace corvane::env;
using corvane::TestClock;
using corvane::WallTime;
using corvane::testing::ClockServer;
using corvane::testing::kPython;
using corvane::testing::run_coro;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using json = nlohmann::json;

TEST(EnvReport, CollectedAtFractionDigits) {
  const WallTime base{std::chrono::seconds{1'700'000'000}};  // 2023-11-14T22:13:20Z
  struct Case {
    std::chrono::nanoseconds after;
    const char* text;
  };
  for (const Case& c : {
           Case{0ns, "2023-11-14T22:13:20+00:00"},
           Case{120ms, "2023-11-14T22:13:20.120+00:00"},
           Case{500ms, "2023-11-14T22:13:20.500+00:00"},
           Case{123456us, "2023-11-14T22:13:20.123456+00:00"},
           Case{1ns, "2023-11-14T22:13:20.000000001+00:00"},
           Case{999999999ns, "2023-11-14T22:13:20.999999999+00:00"},
           Case{1h + 2min + 3s + 4us, "2023-11-14T23:15:23.000004+00:00"},
       }) {
    EXPECT_EQ(format_collected_at(base + c.after), c.text);
  }
  EXPECT_EQ(format_collected_at(WallTime{}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_collected_at(WallTime{} - 1ms), "1969-12-31T23:59:59.999+00:00");
}

json fixed_report() {
  return json{{"v", 1},
              {"os", {{"family", "Linux"}, {"version", "6.1.0-18-amd64"}, {"build", "12"}, {"baseline_ok", true}}},
              {"ffmpeg", {{"drawtext", true}, {"resolved_from", "system"}, {"version", nullptr}}},
              {"pdfium", {{"present", false}}},
              {"python_sidecar",
               {{"mode", "none"}, {"present", false}, {"version", nullptr}, {"numpy", false}, {"scipy", false}}},
              {"camera_permission", "unknown"},
              {"collected_at", "2024-05-06T07:08:09.123+00:00"},
              {"clock_offset_ms", -1234},
              {"storage", {{"recordings_free_bytes", 18446744073709551615ull}, {"recordings_total_bytes", 5}}},
              {"note", "Größe ✓"}};
}

TEST(EnvReport, FingerprintEqualsPythonHashOfTheSameBytes) {
  // Python lays out the bytes itself (sorted compact JSON between 0xFF separators) and hashes them
  // with its SipHash-1-3 under a zero seed.
  TempDir dir;
  const json report = fixed_report();
  write_file(dir / "report.json", report.dump(2));
  const std::string script =
      "import json, sys\n"
      "r = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "b = 'Debian GNU/Linux 12 (bookworm)'.encode() + b'\\xff' + b'x86_64' + b'\\xff' + "
      "json.dumps(r, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode() + b'\\xff'\n"
      "print(hash(b) & 0xFFFFFFFFFFFFFFFF, end='')\n";
  corvane::platform::Command command;
  command.program = kPython;
  command.args = {"-c", script, (dir / "report.json").string()};
  command.env.set("PYTHONHASHSEED", "0");
  const auto run = corvane::platform::run(command);
  ASSERT_TRUE(run && run->success()) << (run ? run->std_err : run.error().text);
  const std::uint64_t expected = std::stoull(run->std_out);
  EXPECT_EQ(env_fingerprint("Debian GNU/Linux 12 (bookworm)", "x86_64", report), expected);
  EXPECT_EQ(make_env_snapshot("Debian GNU/Linux 12 (bookworm)", "x86_64", report).fingerprint, expected);
  // Every field counts.
  EXPECT_NE(env_fingerprint("Debian GNU/Linux 12 (bookworm)", "aarch64", report), expected);
  EXPECT_NE(env_fingerprint("Debian GNU/Linux 12 (bookworm)x86_64", "", report), expected);
}

TEST(EnvReport, SummaryListsArchReportOsVersion) {
  const auto snapshot = make_env_snapshot("Debian GNU/Linux 12 (bookworm)", "x86_64", json{{"v", 1}, {"b", 2}});
  EXPECT_EQ(env_summary_json(snapshot).dump(),
            R"j({"arch":"x86_64","env_report":{"b":2,"v":1},"os_version":"Debian GNU/Linux 12 (bookworm)"})j");
}

TEST(EnvReport, PdfEngineRegistration) {
  EnvProbeOptions options;
  EXPECT_FALSE(pdf_engine_present(options));
  options.pdf_engine_check = [] { return true; };
  EXPECT_TRUE(pdf_engine_present(options));
  options.pdf_engine_check = [] { return false; };
  EXPECT_FALSE(pdf_engine_present(options));
}

// --- cache -------------------------------------------------------------------------------

// A cache on a test clock whose probe stamps the clock's wall time into a minimal report.
struct CacheFixture : ::testing::Test {
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::atomic<int> probes{0};
  EnvSnapshotCache cache{clock, [this](const EnvInputs& inputs) {
                           ++probes;
                           json report{{"v", 1},
                                       {"collected_at", format_collected_at(clock->wall_now())},
                                       {"python", inputs.python_setting}};
                           return make_env_snapshot("Test OS", "x86_64", std::move(report));
                         }};

  EnvSnapshot collect() { return run_coro(cache.collect(EnvInputs{})); }
  std::optional<json> refresh(const std::string& key) { return run_coro(cache.refresh(key, EnvInputs{})); }
};

TEST_F(CacheFixture, FreshForADayThenCollectedAgain) {
  const auto first = collect();
  clock->advance(1min);
  const auto second = collect();
  EXPECT_EQ(second.report["collected_at"], first.report["collected_at"]);
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_EQ(probes, 1);

  clock->advance(std::chrono::seconds{86'400} - 1min - 1ns);  // 86399.999... s: still fresh
  EXPECT_EQ(collect().fingerprint, first.fingerprint);
  clock->advance(1ns);
  const auto third = collect();
  EXPECT_EQ(probes, 2);
  EXPECT_NE(third.report["collected_at"], first.report["collected_at"]);
  EXPECT_NE(third.fingerprint, first.fingerprint);
}

TEST_F(CacheFixture, InvalidationCollectsAgainButKeepsSnapshotAndSent) {
  const auto first = collect();
  cache.mark_sent("K");
  clock->advance(1min);
  cache.invalidate();
  // Stale, yet the snapshot is still there for a mark.
  cache.mark_sent("L");
  EXPECT_EQ(cache.sent_fingerprint_for_tests("L"), first.fingerprint);
  const auto second = collect();
  EXPECT_EQ(probes, 2);
  EXPECT_NE(second.report["collected_at"], first.report["collected_at"]);
  EXPECT_NE(second.fingerprint, first.fingerprint);
  EXPECT_EQ(cache.sent_fingerprint_for_tests("K"), first.fingerprint);
  EXPECT_EQ(collect().fingerprint, second.fingerprint);  // fresh again
}

TEST_F(CacheFixture, RefreshOffersEachReportOncePerKey) {
  const auto summary = refresh("K");
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["arch"], "x86_64");
  EXPECT_EQ((*summary)["os_version"], "Test OS");
  EXPECT_EQ((*summary)["env_report"]["v"], 1);

  cache.mark_sent("K");
  EXPECT_EQ(refresh("K"), std::nullopt);
  EXPECT_EQ(refresh("K"), std::nullopt);
  EXPECT_TRUE(refresh("other"));
  EXPECT_EQ(run_coro(cache.current_summary_for_tests(EnvInputs{})), *summary);  // ignores what was sent

  clock->advance(1min);
  cache.invalidate();
  const auto again = refresh("K");
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["env_report"]["collected_at"], (*summary)["env_report"]["collected_at"]);
  EXPECT_EQ(probes, 2);
}

TEST_F(CacheFixture, MarkBeforeAnyCollectionMakesNoEntry) {
  cache.mark_sent("K");
  EXPECT_EQ(cache.sent_fingerprint_for_tests("K"), std::nullopt);
  EXPECT_TRUE(refresh("K"));
}

TEST(EnvSnapshotCacheLock, ProbeRunsWithoutTheLock) {
  // The probe takes the cache's lock itself: it would never finish if the lock were held around it.
  auto clock = std::make_shared<TestClock>();
  EnvSnapshotCache* self = nullptr;
  EnvSnapshotCache cache(clock, [&](const EnvInputs&) {
    self->mark_sent("during");
    self->invalidate();
    return make_env_snapshot("OS", "x86_64", json{{"v", 1}});
  });
  self = &cache;
  const auto snapshot = run_coro(cache.collect(EnvInputs{}));
  EXPECT_EQ(snapshot.report["v"], 1);
  EXPECT_EQ(cache.sent_fingerprint_for_tests("during"), std::nullopt);  // nothing cached yet while probing
}

TEST(EnvSnapshotCacheLock, FailingProbeLeavesTheCacheUsable) {
  auto clock = std::make_shared<TestClock>();
  bool fail = true;
  EnvSnapshotCache cache(clock, [&](const EnvInputs&) {
    if (fail) throw std::runtime_error("probe failed");
    return make_env_snapshot("OS", "x86_64", json{{"v", 1}});
  });
  EXPECT_THROW(run_coro(cache.collect(EnvInputs{})), std::runtime_error);
  fail = false;
  EXPECT_EQ(run_coro(cache.collect(EnvInputs{})).os_version, "OS");
}

// --- a real collection -------------------------------------------------------------------

std::string tool_line(const std::string& program, const std::vector<std::string>& args) {
  const auto out = run_hidden_command(program, args).value();
  return out.substr(0, out.find('\n'));
}

std::set<std::string> keys_of(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

TEST(EnvProbe, RealCollectionAgainstThisMachine) {
  ScopedEnv no_proxy("no_proxy", "*");
  ScopedEnv override_path(kFfmpegOverrideVariable, nullptr);
  TempDir dir;
  ClockServer server({"--offset", "-120"});

  EnvInputs inputs;
  inputs.recordings_folder = dir / "recordings/not-made";
  inputs.python_setting = kPython;
  inputs.cloud = CloudCoordinates{server.base_url() + "/", "anon"};
  inputs.program_folder = dir / "app";
  EnvProbeOptions options;
  options.fixed_ffmpeg = {"/usr/bin/ffmpeg"};
  const EnvSnapshot snapshot = probe_env_snapshot_blocking(inputs, options);
  const json& r = snapshot.report;

  EXPECT_EQ(keys_of(r), (std::set<std::string>{"camera_permission", "clock_offset_ms", "collected_at", "ffmpeg", "os",
                                               "pdfium", "python_sidecar", "storage", "v"}));
  EXPECT_EQ(r["v"], 1);
  EXPECT_EQ(r["camera_permission"], "unknown");
  EXPECT_EQ(r["os"]["family"], "Linux");
  EXPECT_EQ(r["os"]["version"], tool_line("uname", {"-r"}));
  EXPECT_EQ(r["os"]["baseline_ok"], os_baseline_ok(tool_line("uname", {"-r"})));
  EXPECT_EQ(snapshot.arch, tool_line("uname", {"-m"}));
  EXPECT_EQ(snapshot.os_version, os_facts().description);
  EXPECT_EQ(r["ffmpeg"]["resolved_from"], "system");
  EXPECT_EQ(r["ffmpeg"]["drawtext"], true);
  EXPECT_TRUE(r["ffmpeg"]["version"].is_string());
  EXPECT_EQ(r["pdfium"]["present"], false);
  EXPECT_EQ(r["python_sidecar"]["mode"], "system");
  EXPECT_EQ(r["python_sidecar"]["numpy"], true);
  EXPECT_NEAR(r["clock_offset_ms"].get<double>(), -120'000.0, 5'000.0);
  EXPECT_TRUE(r["storage"]["recordings_total_bytes"].is_number_unsigned());
  EXPECT_TRUE(std::regex_match(r["collected_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  EXPECT_EQ(snapshot.fingerprint, env_fingerprint(snapshot.os_version, snapshot.arch, r));

  // Without coordinates, the clock member is left out; an empty setting reports no interpreter.
  inputs.cloud.reset();
  inputs.python_setting = "";
  const auto bare = run_coro(probe_env_snapshot_for_tests(inputs));
  EXPECT_FALSE(bare.report.contains("clock_offset_ms"));
  EXPECT_EQ(bare.report["python_sidecar"],
            (json{{"mode", "none"}, {"present", false}, {"version", nullptr}, {"numpy", false}, {"scipy", false}}));
}

}  // namespace
