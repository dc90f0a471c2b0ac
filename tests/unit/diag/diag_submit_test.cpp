// Events and tallies on their way into the journal as every subsystem hands them over: the brand,
// the redaction, a home that cannot hold the journal, and submitters racing the uploader's removals.
#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diag/diag_report.hpp"
#include "core/logging/hub_log.hpp"
#include "core/logging/redaction.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/actions/printer_actions.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::diag {
namespace {

// Sends diagnostic events and daily counts through the real submit calls and reads the journal
// back from disk. HOME points at a temporary folder, where both the submitters and queue() find
// the journal. Single calls come first, for brand, masking and an unusable home; after them
// coroutines on two threads submit, remove and count at once. Those tests check numbers and totals
// after the work has finished, since the order in between is up to the threads. A failed write
// shows up as a warning in log_.
class DiagSubmit : public ::testing::Test {
 protected:
  std::shared_ptr<hub::HubState> hub(std::optional<std::string> brand) {
    config::HubConfig config;
    config.hub.hub_id = "hub-1";
    config.hub.brand = std::move(brand);
    return ws::create_hub_state(std::move(config));
  }
  std::vector<records::StoredDiagEvent> queue() const { return *records::read_diag_queue(logging::hub_home_dir()); }

  testing::TempDir dir_;
  testing::ScopedEnv home_{"HOME", dir_.path().c_str()};
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  testing::LogCapture log_;
};

TEST_F(DiagSubmit, TheBrandAsConfiguredAndTheMessageMasked) {
  const std::string message = "推流失败 Bearer abc.def 源 rtsp://u:p@h/s 参数 token=x";
  struct Case {
    std::optional<std::string> brand;
    std::string stored;
  };
  const Case cases[] = {{"tavrin", "tavrin"}, {std::nullopt, "quillory"}, {"", ""}};
  // Each round makes a new hub over the same home folder, yet the numbers checked below run 1, 2,
  // 3: they belong to the journal and not to the hub.
  for (const Case& c : cases) {
    auto state = hub(c.brand);
    records::DiagEvent event = records::diag_event_error("vision_live", "LIVE_RELAY_PUSH_FAILED", message);
    event.camera_id = "cam-1";
    testing::run_coro(submit_diag_event(*state, event));
  }
  const auto stored = queue();
  ASSERT_EQ(stored.size(), 3u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].seq, i + 1);
    EXPECT_EQ(stored[i].brand, cases[i].stored);
    EXPECT_EQ(stored[i].step, "vision_live");
    EXPECT_EQ(stored[i].error_code, "LIVE_RELAY_PUSH_FAILED");
    EXPECT_EQ(stored[i].camera_id, "cam-1");
    EXPECT_EQ(stored[i].os, "linux");
    EXPECT_EQ(stored[i].message, logging::redact_outgoing_text(message));
    // The comparison above calls the redaction itself and would pass even if that masked nothing;
    // these literals would not.
    for (const char* secret : {"abc.def", "u:p@", "token=x"}) {
      EXPECT_EQ(stored[i].message.find(secret), std::string::npos) << stored[i].message;
    }
  }
  EXPECT_TRUE(log_.messages("WARN").empty());
}

TEST_F(DiagSubmit, AHomeThatCannotHoldTheJournalOnlyWarns) {
  // With a plain file as HOME no folder can be made beneath it, so both writes fail. Neither may
  // throw: each turns into one warning, in the order of the calls.
  testing::write_file(dir_.path() / "plain", "x");
  testing::ScopedEnv home("HOME", (dir_.path() / "plain").c_str());
  auto state = hub(std::nullopt);
  testing::run_coro(submit_diag_event(*state, records::diag_event_warning("ws", "W", "m")));
  record_daily_diag_count("usb:P1", 0, 1);
  const auto warnings = log_.messages("WARN");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("诊断事件入队失败（不影响业务）: ")) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("诊断每日计数累计失败（不影响业务）: ")) << warnings[1];
}

TEST_F(DiagSubmit, DailyTalliesAndThePrinterOfAnEvent) {
  auto state = hub(std::nullopt);
  record_daily_diag_count("usb:P1", 1, 0, state->clock());
  // Same device and same day, so this adds to the first entry instead of making a second one.
  record_daily_diag_count("usb:P1", 0, 1, state->clock());
  const auto daily = records::read_diag_state(logging::hub_home_dir())->daily;
  ASSERT_EQ(daily.size(), 1u);
  EXPECT_EQ(daily[0].ok, 1u);
  EXPECT_EQ(daily[0].failed, 1u);

  config::PrinterEntry printer;
  printer.device_id = "net:10.0.0.5:9100";
  printer.name = "Dock";
  printer.connection = "network";
  const records::DiagEvent event =
      attach_printer_to_diag_event(records::diag_event_error("print_local", "PRINTER_OFFLINE", "m"), printer);
  EXPECT_EQ(event.device_id, "net:10.0.0.5:9100");
  EXPECT_EQ(event.printer, (records::PrinterSnapshot{"Dock", std::nullopt, "network"}));
}

// Eight submitters and the uploader's removals at once on two threads: every number is given once
// and every event is either still queued or removed.
TEST_F(DiagSubmit, ConcurrentSubmittersAndRemovalsLoseNoEvent) {
  constexpr int kSubmitters = 8;
  constexpr int kEach = 25;
  auto state = hub(std::nullopt);
  const std::filesystem::path folder = logging::hub_home_dir();
  runtime::TaskRuntime runtime(2);
  std::latch submitted(kSubmitters);
  std::atomic<bool> removing_done{false};
  std::mutex removed_mutex;
  std::vector<std::uint64_t> removed;
  for (int s = 0; s < kSubmitters; ++s) {
    runtime.spawn([&, s]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        co_await submit_diag_event(*state, records::diag_event_error("t", "E", "s" + std::to_string(s)));
      }
      submitted.count_down();
    });
  }
  runtime.spawn([&]() -> boost::asio::awaitable<void> {
    // try_wait returns at once, so the coroutine does not block one of the two runtime threads
    // that the submitters need. Events that arrive after the last pass stay queued and are counted
    // further down.
    while (!submitted.try_wait()) {
      co_await runtime::run_blocking([&] {
        std::vector<std::uint64_t> seqs;
        for (const auto& event : take_queued_diag_events(folder, 3)) seqs.push_back(event.seq);
        const Result<std::size_t> gone = remove_diag_events_by_seq(folder, seqs);
        EXPECT_TRUE(gone) << gone.error().text;
        // Nothing else removes events here, so all that was just read must still be there to
        // delete, and events arriving in between must not be counted. An empty queue gives 0 on
        // both sides.
        if (gone) EXPECT_EQ(*gone, seqs.size());
        std::lock_guard lock(removed_mutex);
        removed.insert(removed.end(), seqs.begin(), seqs.end());
      });
    }
    // Set after the last insert, so once the test thread has seen it true it can read removed
    // without the mutex.
    removing_done = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return removing_done.load(); }, std::chrono::seconds(120)));

  // A multiset keeps duplicates, so a number both removed and still queued shows up. In sorted
  // order the 200 entries must read 1 to 200: a pair 7, 7 would fail at the second 7, where 8 is
  // expected.
  std::multiset<std::uint64_t> all(removed.begin(), removed.end());
  for (const auto& event : queue()) all.insert(event.seq);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kSubmitters * kEach));
  std::uint64_t expected = 1;
  for (std::uint64_t seq : all) EXPECT_EQ(seq, expected++);
  EXPECT_EQ(records::read_diag_state(folder)->next_seq, static_cast<std::uint64_t>(kSubmitters * kEach) + 1);
  EXPECT_TRUE(log_.messages("WARN").empty());
}

// Print jobs that end together each save their count after their event: sixteen counts through the
// journal's sink at once on two threads, each in the day's tally once.
TEST_F(DiagSubmit, PrintCountsSavedTogetherAreEachCountedOnce) {
  constexpr int kJobs = 16;
  auto state = hub(std::nullopt);
  const std::shared_ptr<ws::PrintDiagnostics> sink = journal_print_diagnostics(*state);
  runtime::TaskRuntime runtime(2);
  std::latch saved(kJobs);
  for (int j = 0; j < kJobs; ++j) {
    runtime.spawn([&, j]() -> boost::asio::awaitable<void> {
      // Even jobs go to P1, and j % 4 is never 3 for them, so all 8 are ok. Of the odd ones 1, 5,
      // 9 and 13 are ok, while 3, 7, 11 and 15 count as failed.
      co_await sink->record_daily_count(j % 2 == 0 ? "usb:P1" : "usb:P2", j % 4 != 3);
      saved.count_down();
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return saved.try_wait(); }, std::chrono::seconds(120)));
  auto daily = records::read_diag_state(logging::hub_home_dir())->daily;
  // Which device is saved first depends on the threads, so the rows are sorted before they are
  // compared by index.
  std::ranges::sort(daily, {}, &records::DiagDailyCounts::device_key);
  ASSERT_EQ(daily.size(), 2u);
  EXPECT_EQ(daily[0].device_key, "usb:P1");
  EXPECT_EQ(daily[0].ok, 8u);
  EXPECT_EQ(daily[0].failed, 0u);
  EXPECT_EQ(daily[1].device_key, "usb:P2");
  EXPECT_EQ(daily[1].ok, 4u);
  EXPECT_EQ(daily[1].failed, 4u);
  EXPECT_TRUE(log_.messages("WARN").empty());
}

}  // namespace
}  // namespace corvane::diag
