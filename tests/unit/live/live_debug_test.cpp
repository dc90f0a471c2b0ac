// The live tuning knobs: the load cycle over a private configuration folder (template, lenient file
// reading, environment overrides, the remembered copy in config.toml and its save), the store every
// live component copies its knobs from, and the claim side's timing rules.
#include "core/live/live_debug.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/record_codec.hpp"
#include "core/cloud/cloud_root.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/hub_state.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kMissing = "live-debug: 配置文件 live-debug.toml 缺失，全旋钮取默认（已生成模板文件供调参）";
constexpr const char* kRestore =
    "live-debug: restore_factory_defaults=true，全部旋钮恢复出厂默认（独立动作、与可见性开关无关）";
// Ends at the colon because the text of the system's error follows; the test therefore compares
// only the start.
constexpr const char* kSaveFailed = "live-debug: 最后生效快照落盘失败（不影响本轮生效）: ";

// The expected line in full, so a changed word or range shows up as a failure. `raw` is the value
// as TOML writes it: a text 5 is given with its quotes, the float as 5.0.
std::string knob_warning(std::string_view name, std::string_view raw, std::uint64_t min, std::uint64_t max,
                         std::uint64_t fallback) {
  return fmt::format("live-debug: 旋钮 {} 原值 {} 越界/非法（安全范围 {}–{}），回落默认 {}", name, raw, min, max,
                     fallback);
}
std::string level_warning(std::string_view raw) {
  return fmt::format("live-debug: 旋钮 live_log_level 原值 {} 非法（许 trace/debug/info/warn/error），回落默认 info",
                     raw);
}
// `kept` is the value in force before the environment was looked at. With 9 in the file a refused
// variable leaves 9, not the default 5.
std::string poll_env_warning(std::string_view quoted, std::uint64_t kept) {
  return fmt::format(
      "live-debug: env CORVANE_LIVE_CLAIM_POLL_SECS 原值 {} 越界/非法（安全范围 1–15），忽略 env、保留已解析值 {}",
      quoted, kept);
}
std::string level_env_warning(std::string_view quoted, std::string_view kept) {
  return fmt::format(
      "live-debug: env CORVANE_LIVE_LOG_LEVEL 原值 {} 非法（许 trace/debug/info/warn/error），忽略 env、保留已解析值 {}",
      quoted, kept);
}
std::string hidden_warning(std::uint64_t poll, std::string_view level) {
  return fmt::format(
      "live-debug: debug_params_visible=false，调试参数组已收起（仅可见性）；运行时继续用最后生效参数 claim_poll_interval_secs={} live_log_level={}（不回落默认）",
      poll, level);
}
// `env_knobs` holds the overridden names joined by a comma without a space, and is empty when
// there are none.
std::string state_line(bool hidden, bool restore, std::string_view env_knobs) {
  return fmt::format("live-debug: state debug_params_hidden={} restore_factory_applied={} env_overridden_knobs=[{}]",
                     hidden, restore, env_knobs);
}

// A record whose every integer knob is `n` and whose level is `level`: a value no file gives.
LiveDebugParams uniform_params(std::uint64_t n, std::string level) {
  LiveDebugParams params;
  for (const LiveKnobSpec& knob : LIVE_KNOB_TABLE) knob.write(params, n);
  params.live_log_level = std::move(level);
  return params;
}

// Where each value of a cycle came from, as its effective lines name it. The claim poll and the
// level stand apart because they are the two settings the environment can override here.
struct Sources {
  std::string claim_poll;
  std::string level;
  std::string others;  // the one source of the other 24 knobs
};

// Runs the load cycle in a temporary folder. A test writes the knob file or sets inputs_, calls
// run_cycle and compares the log lines, the stored params and the copy the hub remembers. Within
// one test the files, the remembered copy and the process-wide store carry over from cycle to
// cycle, so the order of the runs matters.
class LiveDebugCycleTest : public ::testing::Test {
 protected:
  LiveDebugCycleTest() {
    inputs_.config_folder = dir_.path() / "QuilloryHub";
    hub_ = ws::create_hub_state(config::HubConfig{});
  }

  fs::path knob_file() const { return dir_.path() / "QuilloryHub" / "live-debug.toml"; }
  fs::path config_file() const { return dir_.path() / "QuilloryHub" / "config.toml"; }
  void write_knob_file(const std::string& text) {
    // The configuration folder does not exist at first; a fresh station is part of what is tested,
    // so it is made only when a test writes a file.
    fs::create_directories(knob_file().parent_path());
    testing::write_file(knob_file(), text);
  }

  // One load cycle through the module's hooks; the lines it logged, the params it stored.
  struct Cycle {
    std::vector<std::string> warnings;
    std::vector<std::string> infos;
    LiveDebugParams stored;
  };
  // `later`: as a later load of the same process runs it (the live manager's start).
  Cycle run_cycle(bool later = false) {
    testing::LogCapture log;
    cloud::LiveDebugHooks hooks = later ? quiet_when_unchanged(live_debug_hooks(inputs_)) : live_debug_hooks(inputs_);
    std::optional<LiveDebugParams> stored;
    // Replaces the hook to note the params but still passes them to the real store, so checks on
    // current_live_debug_params() see this cycle too.
    hooks.live_debug_state_changed = [&](const LiveDebugParams& params) {
      stored = params;
      live_debug_state_changed(params);
    };
    runtime_.block_on(cloud::run_live_debug_load_cycle(hub_, hooks));
    // Each cycle has to store something, even after a broken file or a failed save. The value_or
    // below lets the test go on after this check fails.
    EXPECT_TRUE(stored);
    // The pipeline's own start line aside.
    std::vector<std::string> infos;
    for (auto& line : log.messages("INFO")) {
      if (line.starts_with("live-debug: ")) infos.push_back(std::move(line));
    }
    return Cycle{log.messages("WARN"), std::move(infos), stored.value_or(LiveDebugParams{})};
  }
  // The copy in the hub's memory, not the one in config.toml; the tests compare the two
  // separately.
  std::optional<LiveDebugParams> remembered() { return hub_->config.read_blocking()->live_debug_last_effective; }

  // The effective lines of a cycle: `params`' values with the given sources, in serialised order.
  static std::vector<std::string> effective_lines(const LiveDebugParams& params, const Sources& sources) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < LIVE_KNOB_TABLE.size(); ++i) {
      const LiveKnobSpec& knob = LIVE_KNOB_TABLE[i];
      lines.push_back(fmt::format("live-debug: effective {}={} source={}", knob.name, knob.read(params),
                                  i == 0 ? sources.claim_poll : sources.others));
      if (i == 0) {
        lines.push_back(
            fmt::format("live-debug: effective live_log_level={} source={}", params.live_log_level, sources.level));
      }
    }
    return lines;
  }

  testing::TempDir dir_;
  // Declared after dir_, whose path it needs when it is built. It points at the folder that
  // contains the test's QuilloryHub folder.
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  LiveDebugInputs inputs_;
  runtime::TaskRuntime runtime_;
  std::shared_ptr<hub::HubState> hub_;
};

TEST_F(LiveDebugCycleTest, AFreshStationGetsTheTemplateRunsOnDefaultsAndRemembersThemOnce) {
  const Cycle first = run_cycle();
  // The written file is compared with the template kept beside the tests and then with the
  // built-in text, so neither of the two can change alone.
  EXPECT_EQ(testing::read_file(knob_file()),
            testing::read_file(testing::fakes_dir().parent_path() / "unit" / "live" / "live_debug_template.toml"));
  EXPECT_EQ(testing::read_file(knob_file()), kLiveDebugTemplate);
  EXPECT_THAT(first.warnings, ElementsAre(kMissing));
  // Nothing changed anything: one line says so.
  const std::vector<std::string> expected{std::string(kLiveDebugAllDefaultsLine)};
  EXPECT_EQ(first.infos, expected);
  EXPECT_EQ(first.stored, default_live_debug_params());
  EXPECT_EQ(current_live_debug_params(), default_live_debug_params());
  EXPECT_EQ(remembered(), default_live_debug_params());
  // Reading the file back through the configuration parser shows that the defaults were saved, not
  // just held in memory.
  auto loaded = config::read_hub_config_toml(testing::read_file(config_file()), nullptr);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->live_debug_last_effective, default_live_debug_params());

  // Nothing changed: the comments-only template gives no warning and config.toml is not written again.
  struct stat before{};
  // Inode and modification time together reveal either way of writing: a replaced file gets
  // another inode, one written in place another time.
  ASSERT_EQ(::stat(config_file().c_str(), &before), 0);
  const Cycle second = run_cycle();
  // The text after << is evaluated only when the check fails, so front() is not called on the
  // empty list.
  EXPECT_TRUE(second.warnings.empty()) << second.warnings.front();
  EXPECT_EQ(second.infos, expected);
  struct stat after{};
  ASSERT_EQ(::stat(config_file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A later load of the same process with the knobs it runs on says nothing again; a change is told.
  EXPECT_TRUE(run_cycle(true).infos.empty());
  write_knob_file("claim_poll_interval_secs = 7\n");
  const Cycle changed = run_cycle(true);
  // One changed knob brings back the full report: 25 knobs, the level and the state line.
  ASSERT_EQ(changed.infos.size(), 27u);
  EXPECT_EQ(changed.infos[0], "live-debug: effective claim_poll_interval_secs=7 source=file");
  // The process now runs on 7, so the same file read once more has nothing to tell.
  EXPECT_TRUE(run_cycle(true).infos.empty());
}

TEST_F(LiveDebugCycleTest, FileValuesAreTakenWithinTheirRangesAndRefusedOtherwise) {
  // One knob file with the warnings and values it must give. `recheck` is a second knob beside the
  // claim poll; it shows that one refused key does not spoil another.
  struct Case {
    std::string file;
    std::vector<std::string> warnings;
    std::uint64_t claim_poll;
    std::string claim_poll_source;
    std::string level;
    std::string level_source;
    std::uint64_t recheck;
  };
  // Both ends of a range are accepted, 15 and 86400, and one more is refused. A knob has to be a
  // TOML integer: 5.0 and "5" are refused although their number would fit. The level may be
  // written in capitals and is stored in lower case, but "warning" is not a level.
  const std::vector<Case> cases = {
      {"claim_poll_interval_secs = 15\n", {}, 15, "file", "info", "default", 1800},
      {"claim_poll_interval_secs = 16\n",
       {knob_warning("claim_poll_interval_secs", "16", 1, 15, 5)},
       5,
       "default",
       "info",
       "default",
       1800},
      {"claim_poll_interval_secs = 0\n",
       {knob_warning("claim_poll_interval_secs", "0", 1, 15, 5)},
       5,
       "default",
       "info",
       "default",
       1800},
      {"claim_poll_interval_secs = -1\n",
       {knob_warning("claim_poll_interval_secs", "-1", 1, 15, 5)},
       5,
       "default",
       "info",
       "default",
       1800},
      {"claim_poll_interval_secs = 5.0\n",
       {knob_warning("claim_poll_interval_secs", "5.0", 1, 15, 5)},
       5,
       "default",
       "info",
       "default",
       1800},
      {"claim_poll_interval_secs = \"5\"\n",
       {knob_warning("claim_poll_interval_secs", "\"5\"", 1, 15, 5)},
       5,
       "default",
       "info",
       "default",
       1800},
      {"claim_poll_interval_secs = [1, true]\n",
       {knob_warning("claim_poll_interval_secs", "[1, true]", 1, 15, 5)},
       5,
       "default",
       "info",
       "default",
       1800},
      {"stream_health_recheck_secs = 86400\n", {}, 5, "default", "info", "default", 86400},
      {"stream_health_recheck_secs = 86401\n",
       {knob_warning("stream_health_recheck_secs", "86401", 60, 86400, 1800)},
       5,
       "default",
       "info",
       "default",
       1800},
      {"live_log_level = \"DEBUG\"\n", {}, 5, "default", "debug", "file", 1800},
      {"live_log_level = \"warning\"\n", {level_warning("\"warning\"")}, 5, "default", "info", "default", 1800},
      {"live_log_level = 3\n", {level_warning("3")}, 5, "default", "info", "default", 1800},
      // Table order whatever the file's order, the level last; good keys beside bad ones are taken.
      {"live_log_level = 3\nsync_fallback_interval_secs = 5\nclaim_poll_interval_secs = 16\nstream_health_recheck_secs "
       "= 60\n",
       {knob_warning("claim_poll_interval_secs", "16", 1, 15, 5),
        knob_warning("sync_fallback_interval_secs", "5", 10, 120, 30), level_warning("3")},
       5,
       "default",
       "info",
       "default",
       60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_knob_file(c.file);
    // The cases share one hub, so each cycle starts with the copy the last one remembered. After
    // 15 was remembered, the refused 16 still gives 5: with the parameters visible, a refused
    // value falls to the default and not to the remembered one.
    const Cycle cycle = run_cycle();
    EXPECT_EQ(cycle.warnings, c.warnings);
    EXPECT_EQ(cycle.stored.claim_poll_interval_secs, c.claim_poll);
    EXPECT_EQ(cycle.stored.live_log_level, c.level);
    EXPECT_EQ(cycle.stored.stream_health_recheck_secs, c.recheck);
    EXPECT_EQ(remembered(), cycle.stored);
    // Every value refused: the factory defaults, said in one line.
    if (cycle.stored == default_live_debug_params()) {
      EXPECT_THAT(cycle.infos, ElementsAre(std::string(kLiveDebugAllDefaultsLine)));
      continue;
    }
    ASSERT_EQ(cycle.infos.size(), 27u);
    EXPECT_EQ(cycle.infos[0], fmt::format("live-debug: effective claim_poll_interval_secs={} source={}", c.claim_poll,
                                          c.claim_poll_source));
    EXPECT_EQ(cycle.infos[1],
              fmt::format("live-debug: effective live_log_level={} source={}", c.level, c.level_source));
    EXPECT_EQ(cycle.infos[13], fmt::format("live-debug: effective stream_health_recheck_secs={} source={}", c.recheck,
                                           c.recheck == 1800 ? "default" : "file"));
    EXPECT_EQ(remembered(), cycle.stored);
  }
}

TEST_F(LiveDebugCycleTest, BrokenOrForeignContentLeavesTheDefaults) {
  struct Case {
    std::string file;
    std::string warning_start;  // empty: no warning at all
  };
  // The byte 0xff occurs in no UTF-8 text, so that file counts as unreadable rather than as bad
  // TOML, and its warning differs. In the last two files the keys sit below the top level, where
  // they are ignored without a word.
  const std::vector<Case> cases = {
      // One syntax error spoils the well-formed keys too.
      {"claim_poll_interval_secs = 7\nlive_log_level = \"debug\"\nbroken = \n",
       "live-debug: 配置文件 live-debug.toml 损坏（TOML 解析失败: "},
      {"claim_poll_interval_secs = 7\n\xff\n", "live-debug: 配置文件 live-debug.toml 损坏（读取失败: "},
      // Knob keys inside a sub-table and keys that are no knob: no effect, no line.
      {"unknown_knob = 3\n[section]\nclaim_poll_interval_secs = 7\n[[list]]\nlive_log_level = \"debug\"\n", ""},
      {"peers = { claim_poll_interval_secs = 7 }\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_knob_file(c.file);
    const Cycle cycle = run_cycle();
    if (c.warning_start.empty()) {
      EXPECT_TRUE(cycle.warnings.empty()) << cycle.warnings.front();
    } else {
      ASSERT_EQ(cycle.warnings.size(), 1u);
      // The middle of the line is the reader's or parser's own text, so only its start and end are
      // fixed.
      EXPECT_THAT(cycle.warnings[0], StartsWith(c.warning_start));
      EXPECT_THAT(cycle.warnings[0], ::testing::EndsWith("），全旋钮回落默认、不影响启动"));
    }
    EXPECT_EQ(cycle.stored, default_live_debug_params());
    EXPECT_THAT(cycle.infos, ElementsAre(std::string(kLiveDebugAllDefaultsLine)));
  }
  // The parser's position reaches the text.
  write_knob_file("claim_poll_interval_secs = 7\nbroken = \n");
  // The unfinished assignment is on the file's second line, and that number must appear in the
  // warning.
  EXPECT_THAT(run_cycle().warnings.at(0), HasSubstr("line 2"));
}

TEST_F(LiveDebugCycleTest, FactoryResetWinsOverVisibilityAndKnobsAndOnlyATrueBooleanCounts) {
  // A remembered copy unlike both the defaults and the file: a cycle that wrongly fell back on it
  // would show 9 and trace.
  hub_->config.write_blocking()->live_debug_last_effective = uniform_params(9, "trace");
  // Three requests at once. The reset wins: the claim poll is 5 rather than 7, and the state line
  // reports the parameters as not hidden.
  write_knob_file("restore_factory_defaults = true\ndebug_params_visible = false\nclaim_poll_interval_secs = 7\n");
  Cycle cycle = run_cycle();
  EXPECT_THAT(cycle.warnings, ElementsAre(kRestore));
  EXPECT_EQ(cycle.stored, default_live_debug_params());
  EXPECT_EQ(cycle.infos.back(), state_line(false, true, ""));
  // The reset also replaces the remembered copy, so the old 9 cannot come back through a later
  // hidden cycle.
  EXPECT_EQ(remembered(), default_live_debug_params());

  // A string is no boolean: the file is read as usual.
  write_knob_file("restore_factory_defaults = \"true\"\nclaim_poll_interval_secs = 7\n");
  cycle = run_cycle();
  EXPECT_TRUE(cycle.warnings.empty());
  EXPECT_EQ(cycle.stored.claim_poll_interval_secs, 7u);
  EXPECT_EQ(cycle.infos.back(), state_line(false, false, ""));
}

TEST_F(LiveDebugCycleTest, HiddenParametersRunOnTheRememberedCopyWithoutRewritingIt) {
  // With the parameters hidden the file's knobs are not even judged: the 7 has no effect and the
  // bogus level draws no warning.
  write_knob_file("debug_params_visible = false\nclaim_poll_interval_secs = 7\nlive_log_level = \"bogus\"\n");

  // Without a remembered copy: the defaults, and the section stays absent.
  Cycle cycle = run_cycle();
  EXPECT_THAT(cycle.warnings, ElementsAre(hidden_warning(5, "info")));
  EXPECT_EQ(cycle.stored, default_live_debug_params());
  std::vector<std::string> expected = effective_lines(default_live_debug_params(), {"default", "default", "default"});
  expected.push_back(state_line(true, false, ""));
  EXPECT_EQ(cycle.infos, expected);
  // Defaults used for want of a copy are not remembered, so there is nothing to save and
  // config.toml is not created.
  EXPECT_FALSE(remembered());
  EXPECT_FALSE(fs::exists(config_file()));

  // With one: every knob from it, out-of-range values included, and it is not written again.
  const LiveDebugParams copy = uniform_params(99999, "trace");
  hub_->config.write_blocking()->live_debug_last_effective = copy;
  cycle = run_cycle();
  EXPECT_THAT(cycle.warnings, ElementsAre(hidden_warning(99999, "trace")));
  EXPECT_EQ(cycle.stored, copy);
  expected = effective_lines(copy, {"snapshot", "snapshot", "snapshot"});
  expected.push_back(state_line(true, false, ""));
  EXPECT_EQ(cycle.infos, expected);
  EXPECT_EQ(remembered(), copy);
  EXPECT_FALSE(fs::exists(config_file()));

  // An accepted environment value is remembered with the rest of the copy.
  inputs_.claim_poll_secs = "7";
  cycle = run_cycle();
  LiveDebugParams with_env = copy;
  with_env.claim_poll_interval_secs = 7;
  EXPECT_EQ(cycle.stored, with_env);
  expected = effective_lines(with_env, {"env", "snapshot", "snapshot"});
  expected.push_back(state_line(true, false, "claim_poll_interval_secs"));
  EXPECT_EQ(cycle.infos, expected);
  // The copy now differs from the one held before, so it is saved and config.toml appears for the
  // first time in this test. A later hidden cycle without the variable would therefore run on 7.
  EXPECT_EQ(remembered(), with_env);
  auto loaded = config::read_hub_config_toml(testing::read_file(config_file()), nullptr);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->live_debug_last_effective, with_env);
}

TEST_F(LiveDebugCycleTest, EnvironmentOverridesAreCheckedStrictlyAndWinOverTheFile) {
  // The file's 9 and warn differ from the defaults 5 and info, so a refused variable can be told
  // apart from a fall to the default.
  write_knob_file("claim_poll_interval_secs = 9\nlive_log_level = \"warn\"\n");
  struct Case {
    std::optional<std::string> poll;
    std::optional<std::string> level;
    std::vector<std::string> warnings;
    std::uint64_t claim_poll;
    std::string level_word;
    std::string env_knobs;
  };
  // Spaces around the number and one plus sign are allowed. A minus sign, trailing letters, a
  // second plus, values outside 1 to 15 and numbers too large for 64 bits are refused. A variable
  // set to an empty text is refused with a warning, while an unset one passes in silence. Refused
  // values are logged quoted, with tabs, quotes and backslashes escaped.
  const std::vector<Case> cases = {
      {" 7 ", std::nullopt, {}, 7, "warn", "claim_poll_interval_secs"},
      {"+7", std::nullopt, {}, 7, "warn", "claim_poll_interval_secs"},
      {"15", std::nullopt, {}, 15, "warn", "claim_poll_interval_secs"},
      {"-7", std::nullopt, {poll_env_warning("\"-7\"", 9)}, 9, "warn", ""},
      {"0", std::nullopt, {poll_env_warning("\"0\"", 9)}, 9, "warn", ""},
      {"16", std::nullopt, {poll_env_warning("\"16\"", 9)}, 9, "warn", ""},
      {"7a", std::nullopt, {poll_env_warning("\"7a\"", 9)}, 9, "warn", ""},
      {"", std::nullopt, {poll_env_warning("\"\"", 9)}, 9, "warn", ""},
      {"++7", std::nullopt, {poll_env_warning("\"++7\"", 9)}, 9, "warn", ""},
      {"99999999999999999999", std::nullopt, {poll_env_warning("\"99999999999999999999\"", 9)}, 9, "warn", ""},
      {"7\t\"x\\", std::nullopt, {poll_env_warning(R"("7\t\"x\\")", 9)}, 9, "warn", ""},
      {std::nullopt, " Trace ", {}, 9, "trace", "live_log_level"},
      {std::nullopt, "verbose", {level_env_warning("\"verbose\"", "warn")}, 9, "warn", ""},
      {std::nullopt, "", {level_env_warning("\"\"", "warn")}, 9, "warn", ""},
      {"3", "ERROR", {}, 3, "error", "claim_poll_interval_secs,live_log_level"},
      {"x", "y", {poll_env_warning("\"x\"", 9), level_env_warning("\"y\"", "warn")}, 9, "warn", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.poll.value_or("<unset>") + " / " + c.level.value_or("<unset>"));
    inputs_.claim_poll_secs = c.poll;
    inputs_.log_level = c.level;
    const Cycle cycle = run_cycle();
    EXPECT_EQ(cycle.warnings, c.warnings);
    EXPECT_EQ(cycle.stored.claim_poll_interval_secs, c.claim_poll);
    EXPECT_EQ(cycle.stored.live_log_level, c.level_word);
    ASSERT_EQ(cycle.infos.size(), 27u);
    // The expected names serve as the key here: if they begin with the claim poll the source is
    // env, otherwise the file.
    EXPECT_EQ(cycle.infos[0], fmt::format("live-debug: effective claim_poll_interval_secs={} source={}", c.claim_poll,
                                          c.env_knobs.starts_with("claim") ? "env" : "file"));
    EXPECT_EQ(cycle.infos[1], fmt::format("live-debug: effective live_log_level={} source={}", c.level_word,
                                          c.env_knobs.ends_with("level") ? "env" : "file"));
    // An overridden knob is named in the state line only if its variable was accepted; a refused
    // one leaves the list empty.
    EXPECT_EQ(cycle.infos.back(), state_line(false, false, c.env_knobs));
  }
}

TEST_F(LiveDebugCycleTest, AFactoryResetNamesTheKnobsTheEnvironmentStillHolds) {
  // The file's 9, the default 5 and the variable's 7 all differ, so the result shows which one
  // won: the reset drops the 9, and the variable then holds the knob at 7.
  write_knob_file("restore_factory_defaults = true\nclaim_poll_interval_secs = 9\n");
  inputs_.claim_poll_secs = "7";
  const Cycle cycle = run_cycle();
  EXPECT_THAT(
      cycle.warnings,
      ElementsAre(
          kRestore,
          "live-debug: restore_factory_defaults 只清文件侧，以下旋钮仍被 env 覆盖、其 env 生效值继续生效（未被恢复出厂清除）：claim_poll_interval_secs=7"));
  LiveDebugParams expected = default_live_debug_params();
  expected.claim_poll_interval_secs = 7;
  EXPECT_EQ(cycle.stored, expected);
  EXPECT_EQ(cycle.infos.back(), state_line(false, true, "claim_poll_interval_secs"));
  // The remembered copy takes the value in force, the 7 from the environment, not the pure
  // defaults.
  EXPECT_EQ(remembered(), expected);
}

TEST_F(LiveDebugCycleTest, AConfigurationFolderThatIsAFileGivesDefaultsAndTheLoadStillTakesEffect) {
  const fs::path blocked = dir_.path() / "blocked";
  // A regular file at the folder's path: no folder can be made there, so the template cannot be
  // written and no knob file can be found.
  testing::write_file(blocked, "not a folder");
  inputs_.config_folder = blocked;
  inputs_.claim_poll_secs = "11";
  const Cycle cycle = run_cycle();
  // Two warnings in this order: first the failed template, then the absent file. Neither stops the
  // load, and the variable's 11 is still applied.
  ASSERT_EQ(cycle.warnings.size(), 2u);
  EXPECT_THAT(cycle.warnings[0], StartsWith("live-debug: 模板文件生成失败（不影响启动）: 建配置目录失败: "));
  EXPECT_EQ(cycle.warnings[1], kMissing);
  LiveDebugParams expected = default_live_debug_params();
  expected.claim_poll_interval_secs = 11;
  EXPECT_EQ(cycle.stored, expected);
  EXPECT_EQ(current_live_debug_params(), expected);
  // The file that was in the way must not be replaced or emptied by the attempt.
  EXPECT_EQ(testing::read_file(blocked), "not a folder");

  // No folder at all (no home to put it in): the same.
  inputs_.config_folder = fail("no home folder");
  const Cycle homeless = run_cycle();
  EXPECT_THAT(homeless.warnings,
              ElementsAre("live-debug: 模板文件生成失败（不影响启动）: 建配置目录失败: no home folder", kMissing));
  EXPECT_EQ(homeless.stored, expected);
}

TEST_F(LiveDebugCycleTest, AFailedSaveIsLoggedAndTheNewCopyStaysInMemory) {
  write_knob_file("claim_poll_interval_secs = 12\n");
  // A folder where config.toml goes makes its replacement fail, as root too.
  fs::create_directories(config_file());
  const Cycle cycle = run_cycle();
  ASSERT_EQ(cycle.warnings.size(), 1u);
  EXPECT_THAT(cycle.warnings[0], StartsWith(kSaveFailed));
  // The save is not a condition for the new values: 12 is in the store and in the hub's memory
  // although nothing reached the disk.
  EXPECT_EQ(cycle.stored.claim_poll_interval_secs, 12u);
  EXPECT_EQ(remembered(), cycle.stored);
  EXPECT_TRUE(fs::is_directory(config_file()));
}

// ---- the knob table and the store ----

TEST(LiveDebugKnobs, TheTableFollowsTheRecordsSerialisedOrderAndItsDefaults) {
  // The config.toml section's key order is the serialised order: the first knob, the level, the rest.
  std::vector<std::string> names;
  for (const LiveKnobSpec& knob : LIVE_KNOB_TABLE) names.emplace_back(knob.name);
  // The table lists only integer knobs, so the level is put in at the second place, where the
  // record has it.
  names.insert(names.begin() + 1, "live_log_level");
  std::vector<std::string> described;
  // Reads the field names from the record's own description, so a knob added to the record but not
  // to the table, or in another place, fails here.
  for (const auto& field : codec::type_of<LiveDebugParams>().record().fields) described.emplace_back(field.name);
  EXPECT_EQ(names, described);
  EXPECT_EQ(default_live_debug_params(), LiveDebugParams{});
  // A refused value falls back to the default, so the default itself has to lie within the knob's
  // range.
  for (const LiveKnobSpec& knob : LIVE_KNOB_TABLE) {
    SCOPED_TRACE(knob.name);
    EXPECT_LE(knob.min, knob.default_value);
    EXPECT_LE(knob.default_value, knob.max);
  }
}

TEST(LiveDebugKnobs, LevelWordsAreTrimmedAndLoweredAndOnlyFiveAreAccepted) {
  EXPECT_EQ(normalize_live_log_level(" Trace "), "trace");
  EXPECT_EQ(normalize_live_log_level("\tWARN\n"), "warn");
  // The ideographic space U+3000 and the no-break space U+00A0 are trimmed as well, not only the
  // ASCII blanks.
  EXPECT_EQ(normalize_live_log_level("\u3000error\u00a0"), "error");
  // Spaces inside a word are not removed, so "in fo" fails. The last word begins with a dotless i,
  // a different letter from the i in info, and must not be folded into it.
  for (const char* refused : {"warning", "fatal", "verbose", "", " ", "in fo", "ınfo"}) {
    EXPECT_FALSE(normalize_live_log_level(refused)) << refused;
  }
}

TEST(LiveDebugStoreTest, AFreshStoreGivesTheFactoryValues) {
  // Nothing has been stored in it, so it must already answer with a complete set of factory
  // values.
  const LiveDebugStore store;
  const LiveDebugParams p = store.current();
  EXPECT_EQ(p.live_log_level, "info");
  // The 25 fields are named one by one instead of through the table, so each default is tied to
  // its field independently of the table's entries.
  const std::vector<std::uint64_t> declared = {
      p.claim_poll_interval_secs,    p.peer_offer_wait_secs,          p.peer_connect_deadline_secs,
      p.peer_disconnect_grace_secs,  p.signal_poll_interval_ms,       p.signal_poll_max_failures,
      p.meter_report_interval_secs,  p.peer_diag_drain_timeout_secs,  p.tap_read_timeout_secs,
      p.ingest_idle_grace_secs,      p.fork_frame_probe_delay_secs,   p.stream_health_first_delay_secs,
      p.stream_health_recheck_secs,  p.relay_health_first_delay_secs, p.relay_health_recheck_secs,
      p.no_push_evidence_grace_secs, p.relay_idle_autostop_secs,      p.mediamtx_api_timeout_secs,
      p.mediamtx_probe_timeout_ms,   p.mediamtx_start_wait_secs,      p.mediamtx_program_probe_secs,
      p.verdict_deadline_secs,       p.log_pull_process_timeout_secs, p.claim_fallback_interval_secs,
      p.sync_fallback_interval_secs};
  EXPECT_EQ(declared, (std::vector<std::uint64_t>{5, 90, 45, 10, 500, 120, 15, 2, 2,   30,  25, 45, 1800,
                                                  8, 10, 25, 60, 3,   700, 3,  2, 120, 300, 60, 30}));
}

// The writer stores 20000 records, each with one number in all its knobs, while three readers copy
// the current one. A copy that mixed two records would show two numbers or a level that does not
// fit, and is counted as torn.
TEST(LiveDebugStoreTest, ReadersBesideAWriterSeeOnlyWholeRecords) {
  LiveDebugStore store;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const LiveDebugParams p = store.current();
        // Every record written has one number in all its knobs and a level of that number's parity.
        const std::uint64_t n = p.claim_poll_interval_secs;
        // Even and odd records differ in the level too. The odd one's text is too long for a
        // string's inner buffer and so lives on the heap, which extends the check to memory
        // outside the record itself.
        bool whole = p.live_log_level == (n % 2 == 0 ? "debug" : "trace-level-long-enough-to-leave-sso");
        // A reader may start before the first store and then gets the defaults, whose numbers
        // differ from knob to knob; that record is whole as well.
        if (p == default_live_debug_params()) whole = true;
        for (const LiveKnobSpec& knob : LIVE_KNOB_TABLE)
          whole = whole && (knob.read(p) == n || p == default_live_debug_params());
        if (!whole) ++torn;
        ++reads;
      }
    });
  }
  std::thread writer([&] {
    for (std::uint64_t n = 1; n <= 20000; ++n) {
      store.store(uniform_params(n, n % 2 == 0 ? "debug" : "trace-level-long-enough-to-leave-sso"));
    }
    // The readers get to read the final record too.
    while (reads.load() < 1000) std::this_thread::yield();
    // Set only after enough reads, and the readers loop until they see it; without it their joins
    // below would never return.
    done = true;
  });
  // The writer is joined first because its last act is what lets the readers end.
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(store.current().claim_poll_interval_secs, 20000u);
}

// ---- timing rules ----

TEST(LiveDebugTiming, ClaimRoundsArePolledWhenTheSignalIsDownAndJitteredAroundTheFallbackOtherwise) {
  LiveDebugParams params = default_live_debug_params();
  params.claim_poll_interval_secs = 7;
  params.claim_fallback_interval_secs = 40;
  // With the signal down the delay is the poll knob itself, without jitter: neither the key nor
  // the attempt changes the 7 s.
  EXPECT_EQ(claim_round_delay(params, false, "hub-1", 0), 7s);
  EXPECT_EQ(claim_round_delay(params, false, "hub-2", 99), 7s);
  std::set<std::int64_t> seen;
  for (const char* key : {"hub-1", "hub-2", ""}) {
    for (std::uint64_t attempt = 0; attempt < 50; ++attempt) {
      const auto delay = claim_round_delay(params, true, key, attempt);
      // The bounds are half and one and a half times the fallback knob: 40 s gives 20 to 60 s.
      EXPECT_GE(delay, 20s);
      EXPECT_LE(delay, 60s);
      // The jitter is computed from the key and the attempt, not drawn at random, so the same pair
      // gives the same delay again.
      EXPECT_EQ(delay, claim_round_delay(params, true, key, attempt));
      seen.insert(delay.count());
    }
  }
  // There are 150 pairs. The attempt alone could give at most 50 values and the key alone 3, so
  // more than 100 need both. Whole seconds from 20 to 60 would give only 41, so the delay is finer
  // than a second.
  EXPECT_GT(seen.size(), 100u);  // the key and the attempt both move it
  // A remembered copy may hold values no file may: they do not overflow.
  params.claim_poll_interval_secs = UINT64_MAX;
  params.claim_fallback_interval_secs = UINT64_MAX;
  // A wrapped product would come out small or negative and make the loop spin. A delay of more
  // than a hundred years shows that the conversion stops at a large value instead.
  EXPECT_GT(claim_round_delay(params, false, "k", 0), std::chrono::hours(24 * 365 * 100));
  EXPECT_GT(claim_round_delay(params, true, "k", 0), std::chrono::hours(24 * 365 * 100));
}

TEST(LiveDebugTiming, HealthProbesFallDueOnWholeSecondsAndInclusively) {
  const TestClock clock;
  const MonoTime t0 = clock.mono_now();
  const auto at = [&](std::chrono::milliseconds offset) { return t0 + offset; };
  const LiveDebugParams d = default_live_debug_params();  // first 45 / recheck 1800 / relay first 8 / relay recheck 10
  LiveDebugParams tuned = d;
  // Only the stream's recheck is tuned, yet the cases expect the relay to follow it at 600 s: once
  // the early window is over, the relay probe uses this interval too.
  tuned.stream_health_recheck_secs = 600;
  struct Case {
    const char* what;
    const LiveDebugParams* params;
    std::optional<std::chrono::milliseconds> start, last;
    std::chrono::milliseconds now;
    bool stream_due, relay_due;
  };
  // Without a probe the first delay counts from the start: 8 s for the relay, 45 s for the stream.
  // After one, the relay repeats every 10 s while the start is less than 120 s old, and then both
  // wait 1800 s. So a relay probe at 110 s makes none due at 120 s, although one at 109.9 s does
  // at 119.9 s. Without a known start only the long interval applies, and with neither time known
  // nothing falls due.
  const std::vector<Case> cases = {
      {"nothing known", &d, std::nullopt, std::nullopt, 100000s, false, false},
      {"7.9 s after the start", &d, 0ms, std::nullopt, 7999ms, false, false},
      {"8 s after the start", &d, 0ms, std::nullopt, 8s, false, true},
      {"44.9 s after the start", &d, 0ms, std::nullopt, 44999ms, false, true},
      {"45 s after the start", &d, 0ms, std::nullopt, 45s, true, true},
      {"early window, 9.9 s after a relay probe", &d, 0ms, 100s, 109900ms, false, false},
      {"early window, 10 s after a relay probe", &d, 0ms, 100s, 110s, false, true},
      {"119.9 s after the start, 10 s after a probe", &d, 0ms, 109900ms, 119900ms, false, true},
      {"120 s after the start, 10 s after a probe", &d, 0ms, 110s, 120s, false, false},
      {"1799.9 s after a probe", &d, 0ms, 200s, 1999900ms, false, false},
      {"1800 s after a probe", &d, 0ms, 200s, 2000s, true, true},
      {"probe without a start, 1799 s", &d, std::nullopt, 0ms, 1799s, false, false},
      {"probe without a start, 1800 s", &d, std::nullopt, 0ms, 1800s, true, true},
      {"tuned recheck, 599 s", &tuned, 0ms, 1000s, 1599s, false, false},
      {"tuned recheck, 600 s", &tuned, 0ms, 1000s, 1600s, true, true},
      {"a probe later than now", &d, 0ms, 500s, 400s, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An absent offset stays absent, so "no start known" reaches the rule as an empty value and
    // not as a start at time zero.
    const std::optional<MonoTime> start = c.start ? std::optional(at(*c.start)) : std::nullopt;
    const std::optional<MonoTime> last = c.last ? std::optional(at(*c.last)) : std::nullopt;
    EXPECT_EQ(stream_health_due(*c.params, start, last, at(c.now)), c.stream_due);
    EXPECT_EQ(relay_health_due(*c.params, start, last, at(c.now)), c.relay_due);
  }
}

// Values outside 10 to 120 are pulled to the nearer end: 9 and 0 give 10, 121 and 86400 give 120.
// The file's range check does not cover a remembered copy, so the rule has to limit the knob
// itself.
TEST(LiveDebugTiming, TheChannelsFallbackPollingTakesItsKnobWithinItsRange) {
  const struct {
    std::uint64_t knob;
    double secs;
  } cases[] = {{30, 30.0}, {10, 10.0}, {120, 120.0}, {9, 10.0}, {0, 10.0}, {121, 120.0}, {86400, 120.0}};
  for (const auto& c : cases) {
    LiveDebugParams params = default_live_debug_params();
    params.sync_fallback_interval_secs = c.knob;
    // Comparing doubles for equality works here because whole numbers of this size are represented
    // exactly.
    EXPECT_EQ(sync_fallback_interval_secs(params), c.secs) << c.knob;
  }
}

}  // namespace
}  // namespace corvane::live
