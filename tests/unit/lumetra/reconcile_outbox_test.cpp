// The reconcile outbox file in a private configuration folder, and the delete and full reports
// against the fake cloud's hub API route over TLS (requests as the fake saw them).
#include "core/lumetra/cloud_sync/reconcile_outbox.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/log_lines.hpp"
#include "tests/unit/lumetra/segment_support.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::at;
using testing_support::write_segment;

const json kAccepted = {{"json", {{"ok", true}}}};
const json kRefused = {{"status", 500}, {"text", "busy"}};

std::vector<std::string> numbered(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(fmt::format("cam/seg-{:04}.mp4", i));
  return names;
}

// A private configuration folder (TZ UTC so that segment names read as the test's instants).
class OutboxFolder : public ::testing::Test {
 protected:
  OutboxFolder() { fs::create_directories(config_dir_); }

  fs::path path() const { return config_dir_ / "lm-reconcile-outbox.json"; }

  testing::ScopedEnv tz_{"TZ", "UTC"};
  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", nullptr};
  testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").c_str()};
  fs::path config_dir_ = dir_.path() / "config" / "QuilloryHub";
};

TEST_F(OutboxFolder, PathIsInTheConfigurationFolder) { EXPECT_EQ(reconcile_outbox_path(), path()); }

TEST_F(OutboxFolder, SavesCompactAndLoadsBack) {
  struct Case {
    ReconcileOutbox outbox;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {{{"a.mp4", "cam 1/b\"c.mp4"}, at("10:00:00.5")},
       R"({"deleted":["a.mp4","cam 1/b\"c.mp4"],"last_full_at":"2024-05-01T10:00:00.500Z"})"},
      {{{}, at("10:00:00")}, R"({"deleted":[],"last_full_at":"2024-05-01T10:00:00Z"})"},
      {{{"x"}, std::nullopt}, R"({"deleted":["x"],"last_full_at":null})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(save_reconcile_outbox(path(), c.outbox));
    EXPECT_EQ(testing::read_file(path()), c.bytes);
    EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(load_reconcile_outbox(), c.outbox) << c.bytes;
  }
  // Only the file itself is left in the folder: no temporary sibling.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_dir_), fs::directory_iterator{}), 1);
}

TEST_F(OutboxFolder, ReadingIsLenientOnlyWhereNothingIsLost) {
  struct Case {
    const char* text;
    ReconcileOutbox expected;
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {R"({"last_full_at":"2024-05-01T18:00:00+08:00"})", {{}, at("10:00:00")}},
      {R"( {"deleted":["a"],"extra":{"k":[1]}} )", {{"a"}, std::nullopt}},
      {R"({"deleted":["a"],"last_full_at":"2024-05-01T10:00:00Z"} trailing)", {}},
      {R"({"deleted":["a"]}{})", {}},
      {R"({"deleted":"a"})", {}},
      {R"({"deleted":["a"],"deleted":["b"]})", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    testing::write_file(path(), c.text);
    EXPECT_EQ(load_reconcile_outbox(), c.expected) << c.text;
  }
  fs::remove(path());
  EXPECT_EQ(load_reconcile_outbox(), ReconcileOutbox{});
}

TEST_F(OutboxFolder, SaveErrorsNameTheStep) {
  const auto missing = save_reconcile_outbox(dir_.path() / "no-folder" / "o.json", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("写对账待办失败：")) << missing.error().text;

  fs::create_directories(path() / "inside");  // written, but cannot be renamed over a folder
  const auto renamed = save_reconcile_outbox(path(), {});
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().text.starts_with("对账待办落盘改名失败：")) << renamed.error().text;
}

TEST(ReconcileOutbox, NotesEachNameOnceInDeletionOrder) {
  ReconcileOutbox outbox;
  for (const char* name : {"b", "a", "b", "c", "a"}) note_deleted_segment(outbox, name);
  EXPECT_EQ(outbox.deleted, (std::vector<std::string>{"b", "a", "c"}));
}

TEST(ReconcileOutbox, FullReportDueEverySevenDays) {
  const WallTime now = at("12:00:00");
  struct Case {
    const char* what;
    std::optional<WallTime> last_full_at;
    bool due;
  };
  const std::vector<Case> cases = {
      {"never", std::nullopt, true},
      {"6 days ago", now - std::chrono::days{6}, false},
      {"7 days less a nanosecond ago", now - std::chrono::days{7} + 1ns, false},
      {"exactly 7 days ago", now - std::chrono::days{7}, true},
      {"a year ago", now - std::chrono::days{365}, true},
      {"at the earliest time", WallTime::min(), true},
      {"in the future", now + 1h, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(full_reconcile_due(ReconcileOutbox{{}, c.last_full_at}, now), c.due) << c.what;
  }
}

class DeleteReconcile : public OutboxFolder {
 protected:
  DeleteReconcile() {
    section_.segments_dir = (dir_.path() / "segments").string();
    section_.segment_seconds = 60;
    HubApiTarget target;
    target.api_base = cloud_.base_url();
    target.bearer = cloud_.anon_key();
    target.hub_id = "hub-1";
    target.pool = std::make_shared<net::HttpPool>();
    context_.rest = lumetra_http_client(cloud_.base_url(), cloud_.anon_key(), "org-1");
    context_.hub_row_id = "hub-1";
    context_.hub_api = target;
  }

  void answer(std::vector<json> responses) {
    cloud_.clear_routes();
    cloud_.add_route({{"method", "POST"},
                      {"path", "/api/wms/lumetra/segments/reconcile"},
                      {"headers", {{"x-hub-id", "hub-1"}}},
                      {"responses", json(std::move(responses))}});
  }

  // One tick's share: the outbox from the file, then the reports.
  ReconcileOutbox tick() {
    ReconcileOutbox outbox = load_reconcile_outbox();
    runtime_.block_on(reconcile_deleted_segments(context_, section_, outbox, *clock_));
    return outbox;
  }

  // The bodies of the reconcile requests, in order.
  std::vector<json> reports() const {
    std::vector<json> bodies;
    for (const json& entry : cloud_.log({{"kind", "http"}, {"path", "/api/wms/lumetra/segments/reconcile"}})) {
      bodies.push_back(json::parse(entry["body"].get<std::string>()));
    }
    return bodies;
  }

  ReconcileOutbox file() const {
    auto read = read_reconcile_outbox(testing::read_file(path()));
    if (!read) throw std::runtime_error(read.error().text);
    return *read;
  }

  void store(const ReconcileOutbox& outbox) { ASSERT_TRUE(save_reconcile_outbox(path(), outbox)); }

  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  testing::FakeCloud cloud_;
  config::LumetraSection section_;
  LumetraCloudContext context_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(at("12:00:00"));
  runtime::TaskRuntime runtime_{2};
};

TEST_F(DeleteReconcile, ChunksOfFiveHundredStopAtTheFirstRefusal) {
  const auto names = numbered(1200);
  store({names, clock_->wall_now() - 24h});
  answer({kAccepted, kRefused, kAccepted});
  testing::LogCapture log;

  const ReconcileOutbox outbox = tick();

  const auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0],
            (json{{"mode", "deleted"}, {"fileNames", std::vector<std::string>(names.begin(), names.begin() + 500)}}));
  EXPECT_EQ(sent[1]["fileNames"].size(), 500u);
  EXPECT_EQ(sent[1]["fileNames"][0], names[500]);
  const std::vector<std::string> left(names.begin() + 500, names.end());
  EXPECT_EQ(outbox.deleted, left);
  EXPECT_EQ(file().deleted, left);
  const auto warnings = testing::logged(log, "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("lumetra: 删片对账上报失败（保留待办下轮重试）：机器通道被拒 500"))
      << warnings[0];
}

TEST_F(DeleteReconcile, AllChunksAcceptedEmptyTheFile) {
  const auto names = numbered(1200);
  store({names, clock_->wall_now() - 24h});
  answer({kAccepted});

  const ReconcileOutbox outbox = tick();

  const auto sent = reports();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> carried;
  for (const json& body : sent) {
    EXPECT_EQ(body["mode"], "deleted");
    for (const json& name : body["fileNames"]) carried.push_back(name.get<std::string>());
  }
  EXPECT_EQ(sent[0]["fileNames"].size(), 500u);
  EXPECT_EQ(sent[1]["fileNames"].size(), 500u);
  EXPECT_EQ(sent[2]["fileNames"].size(), 200u);
  EXPECT_EQ(carried, names);
  EXPECT_TRUE(outbox.deleted.empty());
  EXPECT_EQ(file(), (ReconcileOutbox{{}, clock_->wall_now() - 24h}));
}

TEST_F(DeleteReconcile, NothingToReportLeavesTheFileAlone) {
  store({{}, clock_->wall_now() - 6 * 24h});
  const auto before = fs::last_write_time(path());
  answer({kAccepted});
  tick();
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(fs::last_write_time(path()), before);
}

TEST_F(DeleteReconcile, FullReportListsTheUsableSegmentsOnceDue) {
  const fs::path folder = section_.segments_dir;
  write_segment(folder, at("11:50:00"), 5000, at("11:51:00"));
  write_segment(folder, at("11:51:00"), 100, at("11:52:00"));  // a fragment that stopped growing
  write_segment(folder / "cam2", at("11:52:00"), 5000, at("11:53:00"));
  write_segment(folder, at("11:59:00"), 100, at("11:59:30"));  // small but still growing
  answer({kAccepted});

  // 6 days since the last one: not yet.
  store({{}, clock_->wall_now() - 6 * 24h});
  tick();
  EXPECT_TRUE(reports().empty());

  // Exactly 7 days: one report of every usable file, in listing order; the time is stamped.
  store({{"old.mp4"}, clock_->wall_now() - 7 * 24h});
  answer({kRefused, kAccepted});  // the deleted report fails; the full one still goes
  const ReconcileOutbox outbox = tick();
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (json{{"mode", "deleted"}, {"fileNames", {"old.mp4"}}}));
  EXPECT_EQ(
      sent[1],
      (json{{"mode", "full"},
            {"fileNames", {"seg-20240501T115000.mp4", "cam2/seg-20240501T115200.mp4", "seg-20240501T115900.mp4"}}}));
  EXPECT_EQ(outbox, (ReconcileOutbox{{"old.mp4"}, clock_->wall_now()}));
  EXPECT_EQ(file(), outbox);

  // Not due again on the next tick.
  cloud_.clear_log();
  answer({kRefused});
  tick();
  EXPECT_EQ(reports().size(), 1u);  // only the deleted report
}

TEST_F(DeleteReconcile, UnreadableFileLeadsToAFullReport) {
  testing::write_file(path(), R"({"deleted":["a.mp4"],"last_full_at":"2024-05-01T11:00:00Z"} and more)");
  answer({kAccepted});
  tick();
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (json{{"mode", "full"}, {"fileNames", json::array()}}));
  EXPECT_EQ(file(), (ReconcileOutbox{{}, clock_->wall_now()}));
}

TEST_F(DeleteReconcile, RefusedFullReportIsDueAgain) {
  store({{}, clock_->wall_now() - 8 * 24h});
  answer({kRefused});
  testing::LogCapture log;
  const ReconcileOutbox outbox = tick();
  EXPECT_EQ(outbox.last_full_at, clock_->wall_now() - 8 * 24h);
  EXPECT_EQ(file().last_full_at, clock_->wall_now() - 8 * 24h);
  const auto warnings = testing::logged(log, "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("lumetra: 全集对账上报失败（下轮重试）：机器通道被拒 500")) << warnings[0];

  answer({kAccepted});
  tick();
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(file().last_full_at, clock_->wall_now());
}

TEST_F(DeleteReconcile, AcceptedFullReportThatCannotBeSavedIsSentAgain) {
  // A non-empty folder where the file belongs: nothing can be read or renamed into place.
  fs::create_directories(path() / "inside");
  answer({kAccepted});
  testing::LogCapture log;

  const ReconcileOutbox outbox = tick();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(outbox.last_full_at, clock_->wall_now());  // in memory for the rest of the tick
  const auto warnings = testing::logged(log, "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("lumetra: 对账待办落盘失败：对账待办落盘改名失败：")) << warnings[0];

  clock_->advance(1min);
  tick();
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["mode"], "full");
}

TEST_F(DeleteReconcile, NoMachineChannelSendsNothing) {
  context_.hub_api.reset();
  store({{"a.mp4"}, std::nullopt});
  answer({kAccepted});
  const ReconcileOutbox outbox = tick();
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(outbox, (ReconcileOutbox{{"a.mp4"}, std::nullopt}));
}

}  // namespace
}  // namespace corvane::lumetra
