// Whether the station prints: the last completed print job, recent printing lines of the hub log,
// and print work the log shows opened and not closed.
#include "app/updater/print_busy.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/hub/hub_state.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/fake_app_handle.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/hub_log_lines.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::app::testing::FakeApp;
using corvane::testing::write_file;

// The log lines and the clock are both placed relative to this one instant, so an age in a case is
// exact to the second.
const WallTime kBusyNow{std::chrono::seconds{1'767'000'000}};

using Line = corvane::testing::AgedLogLine;

// Members are built in declaration order, and the order matters: home_ reads the path of dir_,
// hub_ takes clock_, and shared_ takes both hub_ and clock_. HOME and TZ are set for the life of
// one test, so neither the user's own log nor the machine's zone plays a part.
class PrintBusyTest : public ::testing::Test {
 protected:
  // Ages count back from kBusyNow, not from the clock, so advancing the clock makes lines written
  // earlier older. Each call has to replace the previous log, because LogLinesDecide runs its
  // cases one after another in the same folder.
  void log(const std::vector<Line>& lines) { corvane::testing::write_hub_log_lines(dir_.path(), kBusyNow, lines); }

  corvane::testing::TempDir dir_;
  corvane::testing::ScopedEnv home_{"HOME", dir_.path().c_str()};
  corvane::testing::ScopedEnv zone_{"TZ", "America/New_York"};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kBusyNow);
  std::shared_ptr<hub::HubState> hub_ =
      ws::create_hub_state(config::HubConfig{}, hub::HubStateOptions{clock_, nullptr});
  UpdaterShared shared_{std::make_shared<FakeApp>(), hub_, "Quillory Corvane", clock_};
};

// The limit is exclusive for a noted job: at 119 s the station is busy, at exactly 120 s it is
// not. A printing line in the log still counts at 120 s.
TEST_F(PrintBusyTest, ACompletedPrintJobCountsFor120Seconds) {
  log({});
  shared_.note_print_activity();
  clock_->advance(119s);
  EXPECT_TRUE(print_busy_check(shared_));
  clock_->advance(1s);
  EXPECT_FALSE(print_busy_check(shared_));

  // An unreadable log leaves the activity to decide.
  fs::remove(dir_.path() / ".quillory-hub" / "hub.log");
  EXPECT_FALSE(print_busy_check(shared_));
  // A new object has no activity noted, which shows that a missing log does not by itself count as
  // printing. The second one notes its job at the present clock time, so its age is 0 s.
  UpdaterShared idle{std::make_shared<FakeApp>(), hub_, "Quillory Corvane", clock_};
  EXPECT_FALSE(print_busy_check(idle));
  UpdaterShared recent{std::make_shared<FakeApp>(), hub_, "Quillory Corvane", clock_};
  recent.note_print_activity();
  EXPECT_TRUE(print_busy_check(recent));
}

TEST_F(PrintBusyTest, LogLinesDecide) {
  const std::string job = "job_id=J-17，打印机=Zebra";
  // Two windows apply, both inclusive. A plain printing line counts for 120 s. Opened work counts
  // for 600 s, until a closing line with the same key ends it: J-17 opened at 500 s and closed at
  // 400 s is idle, but closing J-18 leaves J-17 open.
  const struct {
    const char* name;
    std::vector<Line> lines;
    bool busy;
  } cases[] = {
      {"sent 100 s ago", {{100, "发送到打印机 Zebra"}}, true},
      {"sent 120 s ago", {{120, "发送到打印机 Zebra"}}, true},
      {"sent 121 s ago", {{121, "发送到打印机 Zebra"}}, false},
      {"sent in the future", {{-5, "发送到打印机 Zebra"}}, false},
      {"upper-case event name", {{10, "spooler: PrintJobCompleted"}}, true},
      {"unrelated line", {{0, "scale ready"}}, false},
      {"job opened and closed", {{500, "收到打印任务：" + job}, {400, "打印任务成功：" + job}}, false},
      {"job opened and failed", {{500, "收到打印任务：" + job}, {400, "打印任务失败：job_id=J-17，错误: x"}}, false},
      {"job opened 600 s ago", {{600, "收到打印任务：" + job}}, true},
      {"job opened 601 s ago", {{601, "收到打印任务：" + job}}, false},
      {"another job closed", {{500, "收到打印任务：" + job}, {400, "打印任务成功：job_id=J-18，打印机=Zebra"}}, true},
      {"document job opened",
       {{300, "[a|b] printer.print_document 收到任务: job_id=D-1 file_name=x.pdf bytes=9"}},
       true},
      {"test print sent", {{300, "测试打印 → 「Zebra」"}, {200, "测试打印「Zebra」已发送"}}, false},
      {"document test print timed out",
       {{300, "文档测试打印 → 「A4 标签」"}, {200, "文档测试打印「A4 标签」超时（120s 无响应）"}},
       false},
      {"test print closed under another name",
       {{300, "测试打印 → 「Zebra」"}, {200, "测试打印「Brother」已发送"}},
       true},
      {"claimed task open", {{300, "领取任务 t-9 成功"}}, true},
      {"claimed task printed", {{300, "领取任务 t-9 成功"}, {200, "任务 t-9 打印完成"}}, false},
      {"claimed task failed", {{300, "领取任务 t-9 成功"}, {200, "任务 t-9 打印失败: paper_out"}}, false},
      {"claimed task, another finished", {{300, "领取任务 t-9 成功"}, {200, "任务 t-8 打印完成"}}, true},
      {"claim failed", {{300, "领取任务 t-9 失败: busy"}}, false},
  };
  // No activity is noted on shared_ in this test and the clock stays at kBusyNow, so the log alone
  // gives each answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log(c.lines);
    EXPECT_EQ(print_busy_check(shared_), c.busy);
  }

  SCOPED_TRACE("lines without a time still open work");
  // With no time at its start the line has no age to compare with the 600 s limit, and it still
  // counts as open work.
  write_file(dir_.path() / ".quillory-hub" / "hub.log", "continued: 收到打印任务：job_id=J-1\n");
  EXPECT_TRUE(print_busy_check(shared_));
}

// The first complete pair of brackets gives the name, so a later pair in an error text is ignored
// and the key is that of A, not B. An empty name or a missing bracket on either side falls back to
// the bare key. Label and document test prints share the prefix.
TEST(TestPrintKey, NameBetweenTheCornerBrackets) {
  const struct {
    const char* line;
    const char* key;
  } cases[] = {
      {"测试打印 → 「」", "test-print"},
      {"测试打印 → 「A4 标签」", "test-print:A4 标签"},
      {"测试打印 → 「Zebra", "test-print"},
      {"测试打印 → Zebra」", "test-print"},
      {"文档测试打印「A」失败: 「B」", "test-print:A"},
  };
  for (const auto& c : cases) EXPECT_EQ(test_print_key(c.line), c.key) << c.line;
}

}  // namespace
}  // namespace corvane::app
