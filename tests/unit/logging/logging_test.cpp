#include "core/logging/logging.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/instant.hpp"
#include "core/logging/hub_log.hpp"
#include "core/logging/local_time.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/logging/log_test_util.hpp"

using namespace corvane;
using namespace corvane::logging;
using namespace corvane::logging::test;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* kPrefix = "2025-03-14 09:15:02 ";

class LoggingTest : public ::testing::Test {
 protected:
  LoggingTest() { err_fd_ = ::open((tmp_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); }
  ~LoggingTest() override {
    reset_logging_for_tests();
    set_debug_logging(true);
    ::close(err_fd_);
  }

  void init(std::optional<std::string> filter = std::nullopt) {
    LoggingOptions options;
    options.home_dir = home_.string();
    options.clock = clock_;
    options.filter = std::move(filter);
    options.stderr_fd = err_fd_;
    const Status status = init_logging(options);
    ASSERT_TRUE(status.has_value()) << status.error().text;
  }

  std::string file() {
    flush_log();
    return read_file(home_ / "hub.log");
  }
  std::string err() { return read_file(tmp_ / "stderr"); }
  std::string startup_line() {
    return fmt::format("{} INFO 日志系统已启动，日志文件：{}\n", kPrefix, (home_ / "hub.log").string());
  }
  // What was written after the start-up line.
  std::string written() { return file().substr(startup_line().size()); }

  ScopedEnv tz_{"TZ", "UTC"};
  TempDir tmp_;
  std::filesystem::path home_ = tmp_.path() / "home" / ".quillory-hub";
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(utc(2025, 3, 14, 9, 15, 2));
  int err_fd_ = -1;
};

TEST_F(LoggingTest, FreshSetUpWritesStartUpLineFirst) {
  init();
  EXPECT_EQ(file(), startup_line());
  EXPECT_EQ(err(), "");
}

TEST_F(LoggingTest, LineFormatIsExact) {
  init("trace");
  const Logger log{"corvane_core::test"};
  log.event(Level::warn, "打印失败", {field("printer", "HP \"L\"\\x\n\t\x01\xC2\x85"), display("copies", 2)});
  log.trace("t {}", 1);
  log.debug("d");
  log.info("i");
  log.error("e {}", "x");
  // Outside text in a message or a shown field: its control characters escaped, its UTF-8 kept.
  log.event(Level::info, std::string("行 a\0b\r\nc\x1b[2J\x7f\xC2\x9b 中\\n", 23),
            {display(std::string_view("k\n", 2), std::string("v\t1"))});
  EXPECT_EQ(written(), std::string(kPrefix) +
                           " WARN 打印失败 printer=\"HP \\\"L\\\"\\\\x\\n\\t\\u{1}\\u{85}\" copies=2\n" + kPrefix +
                           "TRACE t 1\n" + kPrefix + "DEBUG d\n" + kPrefix + " INFO i\n" + kPrefix + "ERROR e x\n" +
                           kPrefix + " INFO 行 a\\0b\\r\\nc\\u{1b}[2J\\u{7f}\\u{9b} 中\\n k\\n=v\\t1\n");
  EXPECT_EQ(err(), std::string(kPrefix) + " WARN 打印失败 printer=\"HP \\\"L\\\"\\\\x\\n\\t\\u{1}\\u{85}\" copies=2\n" +
                       kPrefix + "ERROR e x\n");
}

struct FilterCase {
  const char* name;
  std::optional<std::string> filter;
  std::vector<std::tuple<std::string, Level, bool>> events;  // target, level, reaches the file
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class LoggingFilterTest : public LoggingTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(LoggingFilterTest, FileGetsAcceptedEventsStandardErrorOnlyWarnAndError) {
  init(GetParam().filter);
  int n = 0;
  for (const auto& [target, level, _] : GetParam().events) log_event(level, target, fmt::format("event-{}", n++));
  const std::string text = file();
  const std::string errors = err();
  n = 0;
  for (const auto& [target, level, expected] : GetParam().events) {
    const std::string message = fmt::format(" event-{}\n", n++);
    EXPECT_EQ(text.find(message) != std::string::npos, expected) << target << message;
    const bool to_stderr = expected && level >= Level::warn;
    EXPECT_EQ(errors.find(message) != std::string::npos, to_stderr) << target << message;
  }
}

const std::vector<std::tuple<std::string, Level, bool>> kDefaultEvents = {
    {"corvane_core::a", Level::trace, false}, {"corvane_core::a", Level::debug, false},
    {"corvane_core::a", Level::info, true},   {"corvane_core::a", Level::warn, true},
    {"corvane_core::a", Level::error, true},
};

INSTANTIATE_TEST_SUITE_P(
    Table, LoggingFilterTest,
    ::testing::Values(
        FilterCase{"unset", std::nullopt, kDefaultEvents}, FilterCase{"unparsable", "loud", kDefaultEvents},
        FilterCase{"one_bad_item_spoils_all", "debug,x=loud", kDefaultEvents}, FilterCase{"empty", "", kDefaultEvents},
        FilterCase{"debug", "DEBUG", {{"a", Level::trace, false}, {"a", Level::debug, true}, {"a", Level::warn, true}}},
        FilterCase{"targets_and_children",
                   " warn , corvane_core::ws=debug,diag=off",
                   {{"corvane_core::ws", Level::debug, true},
                    {"corvane_core::ws::server", Level::debug, true},
                    {"corvane_core::ws::server", Level::trace, false},
                    {"corvane_core::wsx", Level::info, false},
                    {"corvane_core::wsx", Level::warn, true},
                    {"diag", Level::error, false},
                    {"other", Level::info, false},
                    {"other", Level::error, true}}},
        FilterCase{"most_specific_wins",
                   "corvane_core=error,corvane_core::cloud::sync=trace",
                   {{"corvane_core::cloud", Level::warn, false},
                    {"corvane_core::cloud::sync::pass", Level::trace, true},
                    {"quillory_corvane", Level::info, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggingTest, DiagLinesFollowTheSwitch) {
  init();
  set_debug_logging(false);
  EXPECT_FALSE(debug_logging());
  log_diag_info("quiet");
  EXPECT_EQ(written(), "");
  set_debug_logging(true);
  log_diag_info("loud {x}");
  EXPECT_EQ(written(), std::string(kPrefix) + " INFO loud {x}\n");
}

TEST(DebugSwitch, IsOnFromProcessStart) { EXPECT_TRUE(debug_logging()); }

TEST_F(LoggingTest, ForgedLineInMessageIsNoEntryOfItsOwn) {
  init();
  log_diag_info("x\n2025-03-14 09:15:03  INFO forged\r\nmore");
  EXPECT_EQ(written(), std::string(kPrefix) + " INFO x\\n2025-03-14 09:15:03  INFO forged\\r\\nmore\n");
  const WallTime forged = utc(2025, 3, 14, 9, 15, 3);
  EXPECT_TRUE(collect_log_window(home_, forged, forged, 1 << 20, {}).empty);
  const WallTime real = utc(2025, 3, 14, 9, 15, 2);
  EXPECT_EQ(collect_log_window(home_, real, real, 1 << 20, {}).line_count, 2u);  // start-up line + 1
}

TEST_F(LoggingTest, InvalidUtf8NeverReachesTheFile) {
  init();
  const Logger log{"corvane_core::test"};
  log.info("bad \xff\xfe tail");
  ScopedEnv home("HOME", (tmp_.path() / "home").c_str());
  const auto lines = read_hub_log_tail_lines(1);
  ASSERT_TRUE(lines.has_value()) << lines.error().text;
  EXPECT_EQ(*lines, std::vector<std::string>{std::string(kPrefix) + " INFO bad \xEF\xBF\xBD\xEF\xBF\xBD tail"});
}

TEST_F(LoggingTest, ForwardedRecordsPassTheSameFilters) {
  init();
  forward_log_record(Level::warn, "GLib-GIO", "portal missing");
  forward_log_record(Level::debug, "GLib", "chatter");
  EXPECT_EQ(written(), std::string(kPrefix) + " WARN portal missing\n");
  EXPECT_EQ(err(), std::string(kPrefix) + " WARN portal missing\n");
}

struct ChainCase {
  std::string step;
  ChainContext ctx;
  std::optional<std::uint64_t> dur;
  std::string result;
  std::optional<std::string> reason;
  std::string detail;
  std::string expected;  // the line after the timestamp
};

TEST_F(LoggingTest, ChainStepLines) {
  init();
  const ChainCase cases[] = {
      {"pair_save",
       {"t-1", std::nullopt, std::nullopt, std::nullopt},
       std::nullopt,
       "ok",
       std::nullopt,
       "saved",
       " INFO [chain] step=pair_save org=- hub=- dev=- trace=t-1 dur_ms=- result=ok reason=- saved"},
      {"a\tb\nc\vd\fe\rf g\u0085h\u00A0i\u1680j\u2000k\u200Al\u2028m\u2029n\u202Fo\u205Fp\u3000q\u200Br\x01s",
       {"tr ace", std::string("   "), std::string(" A1"), std::string(" a b ")},
       0,
       "fail",
       std::string(""),
       "d",
       " WARN [chain] step=a_b_c_d_e_f_g_h_i_j_k_l_m_n_o_p_q\u200Br\\u{1}s org=- hub=_A1 dev=_a_b_ trace=tr_ace dur_ms=0 "
       "result=fail reason= d"},
      {"",
       {"t", std::string(""), std::string("\u3000"), std::string("x")},
       1234,
       "FAIL",
       std::string("net down"),
       "",
       " INFO [chain] step= org=- hub=- dev=x trace=t dur_ms=1234 result=FAIL reason=net_down "},
      {"s",
       {"t", std::nullopt, std::nullopt, std::nullopt},
       std::nullopt,
       "info",
       std::nullopt,
       "two\nlines",
       " INFO [chain] step=s org=- hub=- dev=- trace=t dur_ms=- result=info reason=- two\\nlines"},
  };
  std::string expected;
  for (const auto& c : cases) {
    log_chain_step(c.step, c.ctx, c.dur, c.result, c.reason, c.detail);
    expected += std::string(kPrefix) + c.expected + "\n";
  }
  EXPECT_EQ(written(), expected);
}

TEST(ChainContext, NewContextHasRandomV4TraceOnly) {
  const ChainContext a = new_chain_context();
  const ChainContext b = new_chain_context();
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(a.trace, uuid)) << a.trace;
  EXPECT_NE(a.trace, b.trace);
  EXPECT_FALSE(a.org || a.hub || a.dev);
}

TEST_F(LoggingTest, FailedSetUpsReturnTheirTexts) {
  // The home folder path runs through a regular file.
  write_file(tmp_ / "plain", "x");
  LoggingOptions options;
  options.clock = clock_;
  options.home_dir = (tmp_ / "plain" / ".quillory-hub").string();
  auto status = init_logging(options);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().text, ::testing::StartsWith("创建日志目录失败 " + options.home_dir + ": "));
  EXPECT_FALSE(level_enabled(Level::error));

  // hub.log is a folder.
  std::filesystem::create_directories(home_ / "hub.log");
  options.home_dir = home_.string();
  status = init_logging(options);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text, "打开日志文件失败 " + home_.string() + ": Is a directory");
  std::filesystem::remove(home_ / "hub.log");

  init();
  status = init_logging(options);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().text, ::testing::StartsWith("初始化日志失败: "));
  EXPECT_EQ(file(), startup_line());
}

TEST_F(LoggingTest, SetUpRemovesOldFilesFirst) {
  std::filesystem::create_directories(home_);
  write_file(home_ / "hub-2025-03-01.log", "old\n");
  write_file(home_ / "hub-2025-03-10.log", "recent\n");
  init();
  EXPECT_FALSE(std::filesystem::exists(home_ / "hub-2025-03-01.log"));
  EXPECT_TRUE(std::filesystem::exists(home_ / "hub-2025-03-10.log"));
}

TEST(InitLogging, UsesHomeFolderAndFilterVariable) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().c_str());
  ScopedEnv filter(kLogFilterVariable, "debug");
  ASSERT_TRUE(init_logging().has_value());
  const Logger log{"quillory_corvane"};
  log.debug("debug reaches the file");
  flush_log();
  const std::string text = read_file(hub_log_path());
  reset_logging_for_tests();
  EXPECT_THAT(text, HasSubstr(" INFO 日志系统已启动，日志文件：" + hub_log_path().string() + "\n"));
  EXPECT_THAT(text, HasSubstr("DEBUG debug reaches the file\n"));
  EXPECT_EQ(text.find("日志系统已启动"), 26u);  // the first line
}

TEST(FormatLocalLogTime, UsesLocalZone) {
  TestClock clock(utc(2025, 3, 14, 9, 15, 2));
  ScopedEnv tz("TZ", "Asia/Tokyo");
  EXPECT_EQ(format_local_log_time_for_tests(clock), "2025-03-14 18:15:02");
  ScopedEnv utc_tz("TZ", "UTC");
  EXPECT_EQ(format_local_log_time_for_tests(clock), "2025-03-14 09:15:02");
}

// Fixtures set variables while the log thread and other threads log, and every line reads TZ: a
// change of the environment must never leave a reader walking a freed array. Nested new variables
// make the environment grow round after round, which is when it moves.
TEST_F(LoggingTest, VariablesComeAndGoWhileOtherThreadsLog) {
  init();
  const Logger log{"corvane_core::test"};
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> logged{0};
  std::thread logger([&] {
    while (!done.load()) {
      log.info("line {}", logged.load());
      logged.fetch_add(1);
    }
  });
  constexpr int kRounds = 2000;
  constexpr int kNested = 64;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    for (int i = 0; i < kNested; ++i) {
      const std::string name = fmt::format("CORVANE_ENV_TEST_{}", i);
      vars.push_back(std::make_unique<ScopedEnv>(name, fmt::format("{}-{}", round, i).c_str()));
    }
    const char* last = std::getenv(fmt::format("CORVANE_ENV_TEST_{}", kNested - 1).c_str());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::string(last), fmt::format("{}-{}", round, kNested - 1));
    while (!vars.empty()) vars.pop_back();
    EXPECT_EQ(std::getenv("CORVANE_ENV_TEST_0"), nullptr);
  }
  done = true;
  logger.join();
  EXPECT_GT(logged.load(), 0u);
  ASSERT_NE(std::getenv("TZ"), nullptr);
  EXPECT_EQ(std::string(std::getenv("TZ")), "UTC");
}

// A local time read back follows every change of TZ in the process, for zones of the database and
// for a POSIX rule string the database cannot name (asked of localtime_r), in turn.
TEST(LocalTime, ToUtcFollowsEveryChangeOfTheZone) {
  const auto local = local_time::parse_fixed("2024-07-01 12:00:00", '-');
  ASSERT_TRUE(local.has_value());
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"UTC", "2024-07-01T12:00:00Z"},
      {"XST-3", "2024-07-01T09:00:00Z"},
      {"Asia/Shanghai", "2024-07-01T04:00:00Z"},
      {"XST-3", "2024-07-01T09:00:00Z"},
      {"America/New_York", "2024-07-01T16:00:00Z"},
      {"YST+5", "2024-07-01T17:00:00Z"},
      {"UTC", "2024-07-01T12:00:00Z"},
  };
  ScopedEnv restore("TZ", "UTC");
  for (const auto& [zone, expected] : cases) {
    ::setenv("TZ", zone, 1);
    const auto instant = local_time::to_utc(*local);
    ASSERT_TRUE(instant.has_value()) << zone;
    EXPECT_EQ(format_rfc3339(*instant), expected) << zone;
  }
}

TEST(Logging, EventsBeforeSetUpAreDiscarded) {
  EXPECT_FALSE(level_enabled(Level::error));
  const Logger log{"corvane_core::test"};
  log.error("nowhere");  // must not crash
  log_chain_step("s", new_chain_context(), std::nullopt, "fail", std::nullopt, "");
}

}  // namespace
