// The standalone heartbeat: throttle choice and buckets, the throttle step writing config.toml, the
// row write with the environment summary against the fake standalone backend, and the event.
#include "core/standalone/backend/standalone_heartbeat.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/config_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/unit/standalone/standalone_cloud_support.hpp"

namespace corvane::standalone {
namespace {

using nlohmann::json;
using std::chrono::minutes;
using std::chrono::seconds;

// Tests the heartbeat from its pure time arithmetic up to the row write. The first tests call the
// throttle, due and bucket functions and the outbox directly; the fixture then runs the throttle
// step and the row write against the fake backend, with a state and a config.toml of its own.
// Values such as fetched_ and last_ live in the fixture and are passed into each call, so a test
// can see what one step leaves behind for the next.
std::string read_heartbeat_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A fetched value wins over the configured one, and 5 is used when neither is usable; a configured
// 0 or -2 counts as unusable. Both sources are capped at 525600 minutes, which is 365 days.
TEST(HeartbeatThrottle, EffectiveThrottleDueTestAndBucket) {
  const struct {
    std::optional<std::int64_t> fetched, configured;
    std::int64_t want;
  } cases[] = {{std::nullopt, std::nullopt, 5},
               {std::nullopt, 0, 5},
               {std::nullopt, -2, 5},
               {std::nullopt, 7, 7},
               {3, 7, 3},
               {1, std::nullopt, 1},
               {9'000'000, 7, 525'600},
               {std::nullopt, 9'000'000, 525'600}};
  for (const auto& c : cases) {
    EXPECT_EQ(effective_heartbeat_throttle(c.fetched, c.configured), c.want)
        << c.fetched.value_or(-99) << " " << c.configured.value_or(-99);
  }

  const WallTime t0{seconds{1'700'000'000}};
  EXPECT_TRUE(heartbeat_due(std::nullopt, t0, 5));
  // One second short of five minutes is not due, and exactly five minutes is.
  EXPECT_FALSE(heartbeat_due(t0, t0 + minutes{5} - seconds{1}, 5));
  EXPECT_TRUE(heartbeat_due(t0, t0 + minutes{5}, 5));
  EXPECT_TRUE(heartbeat_due(t0, t0 + minutes{1}, 0));  // at least one minute
  EXPECT_FALSE(heartbeat_due(t0, t0 + seconds{59}, -4));
  // The largest 64-bit minute count would overflow if it were turned into seconds. It is cut to
  // 525600 first, so the beat falls due after exactly that many minutes.
  EXPECT_FALSE(heartbeat_due(t0, t0 + minutes{525'599}, std::numeric_limits<std::int64_t>::max()));
  EXPECT_TRUE(heartbeat_due(t0, t0 + minutes{525'600}, std::numeric_limits<std::int64_t>::max()));

  // The number is the Unix time divided by the throttle in seconds, rounded down: 1700000123 / 300
  // gives 5666667 and 1700000123 / 60 gives 28333335. A throttle of 0 is treated as one minute and
  // shares the second key.
  EXPECT_EQ(heartbeat_event_key("hub-a", WallTime{seconds{1'700'000'123}}, 5), "hub-a:heartbeat:5666667");
  EXPECT_EQ(heartbeat_event_key("hub-a", WallTime{seconds{1'700'000'123}}, 1), "hub-a:heartbeat:28333335");
  EXPECT_EQ(heartbeat_event_key("hub-a", WallTime{seconds{1'700'000'123}}, 0), "hub-a:heartbeat:28333335");
}

TEST(HeartbeatEvent, OneQueuedEventPerBucket) {
  testing::TempDir dir;
  StandaloneOutbox outbox{dir.path() / "standalone", {}};
  TestClock clock{WallTime{seconds{1'700'000'123}}};
  queue_heartbeat_event(outbox, "hub-a", 5, clock);
  // Now 1700000183, still below 1700000400 where bucket 5666668 begins, so the key repeats and no
  // second event is queued.
  clock.advance(minutes{1});
  queue_heartbeat_event(outbox, "hub-a", 5, clock);  // same bucket
  ASSERT_EQ(outbox.entries.size(), 1u);
  EXPECT_EQ(outbox.entries[0].idempotency_key, "hub-a:heartbeat:5666667");
  EXPECT_EQ(outbox.entries[0].event_type, "hub.heartbeat");
  EXPECT_EQ(outbox.entries[0].payload["type"], "hub.heartbeat");
  EXPECT_EQ(outbox.entries[0].payload["hub_local_id"], "hub-a");
  // Now 1700000483, past that limit, so a new key and a second entry are expected.
  clock.advance(minutes{5});
  queue_heartbeat_event(outbox, "hub-a", 5, clock);
  ASSERT_EQ(outbox.entries.size(), 2u);
  EXPECT_EQ(outbox.entries[1].idempotency_key, "hub-a:heartbeat:5666668");
  // Reading the folder again gives the same entries, so queueing also stores them without a
  // separate save by the caller.
  EXPECT_EQ(load_event_outbox(outbox.folder).entries, outbox.entries);
}

class HeartbeatCloudTest : public ::testing::Test {
 protected:
  HeartbeatCloudTest() {
    config::HubConfig config;
    config.hub.hub_id = "hub-a";
    state_ = ws::create_hub_state(config, hub::HubStateOptions{.clock = clock_});
    EXPECT_TRUE(config::save_config(config, nullptr));
  }

  std::filesystem::path config_file() const { return *config::config_dir() / "config.toml"; }
  std::optional<std::int64_t> configured() {
    auto live = state_->config.read_blocking();
    return live->standalone.heartbeat_db_throttle_minutes;
  }
  // fetched_ is kept between calls, which lets a later step without an answer fall back on the
  // value from an earlier one.
  void throttle_step() {
    runtime_.block_on(refresh_heartbeat_throttle(backend_.context(), std::nullopt, fetched_, *state_));
  }
  // Replaces whatever is in the table, so there is at most one row. Passing null leaves the table
  // empty, which stands for a backend with no setting.
  void global_row(json value) {
    backend_.cloud().delete_rows("pack_config", json::object());
    if (!value.is_null()) {
      backend_.cloud().insert_rows(
          "pack_config", json::array({{{"key", "hub.heartbeat_db_throttle_minutes"}, {"value", std::move(value)}}}));
    }
  }
  void send(const std::string& row_id) {
    runtime_.block_on(send_standalone_heartbeat(backend_.context(), row_id, *state_, env_cache_, last_));
  }
  json patches() const { return backend_.requests({{"method", "PATCH"}, {"path", "/rest/v1/corvanes"}}); }
  // The log keeps the body as text, so it has to be parsed a second time.
  static json body_of(const json& entry) { return json::parse(entry["body"].get<std::string>()); }

  testing::TempDir home_;
  testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", home_.path().c_str()};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<hub::HubState> state_;
  std::atomic<int> arch_version_{1};
  // The builder reads arch_version_, but the cache asks it again only after invalidate(). A test
  // that wants a new summary has to change the number and invalidate. The number is atomic, so it
  // can be read from a runtime thread.
  env::EnvSnapshotCache env_cache_{clock_, [this](const env::EnvInputs&) {
                                     return env::make_env_snapshot(
                                         "Debian 12", "arch-" + std::to_string(arch_version_.load()), json{{"k", 1}});
                                   }};
  std::optional<std::int64_t> fetched_;
  std::optional<WallTime> last_;
  test::StandaloneBackend backend_;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(HeartbeatCloudTest, ThrottleStepKeepsTheLastFetchedValueInTheConfiguration) {
  const std::string before = read_heartbeat_file(config_file());
  throttle_step();  // no rows
  EXPECT_EQ(fetched_, std::nullopt);
  EXPECT_EQ(effective_heartbeat_throttle(fetched_, configured()), 5);
  // Without an answer nothing is saved: the file is the same byte for byte, and the effective
  // value is the default of 5.
  EXPECT_EQ(read_heartbeat_file(config_file()), before);

  global_row(1);
  throttle_step();
  EXPECT_EQ(fetched_, 1);
  EXPECT_EQ(configured(), 1);
  EXPECT_NE(read_heartbeat_file(config_file()).find("heartbeat_db_throttle_minutes = 1"), std::string::npos);
  EXPECT_EQ(effective_heartbeat_throttle(fetched_, configured()), 1);

  global_row(nullptr);  // the backend now says nothing: 1 stays
  throttle_step();
  EXPECT_EQ(fetched_, 1);
  EXPECT_EQ(configured(), 1);
  EXPECT_EQ(effective_heartbeat_throttle(fetched_, configured()), 1);
}

TEST_F(HeartbeatCloudTest, ThrottleSaveFailureKeepsTheValueInMemory) {
  // The folder in place of the file makes the save fail. The value, given here as the text "3",
  // must still arrive as a number in both fetched_ and the live configuration.
  std::filesystem::remove(config_file());
  std::filesystem::create_directory(config_file());  // the save cannot replace a folder
  global_row("3");
  throttle_step();
  EXPECT_EQ(fetched_, 3);
  EXPECT_EQ(configured(), 3);
  EXPECT_TRUE(std::filesystem::is_directory(config_file()));
}

TEST_F(HeartbeatCloudTest, RowWriteCarriesTheSummaryOnlyWhenNotYetDelivered) {
  // Unencoded, this id would end at the & and leave the filter id=eq.row, which matches the second
  // row below. That row must stay empty.
  const std::string row = "row&id=eq.x,y)";
  backend_.cloud().insert_rows(
      "corvanes", json::array({{{"id", row}, {"hub_local_id", "hub-a"}}, {{"id", "row"}, {"hub_local_id", "other"}}}));
  send(row);
  ASSERT_EQ(last_, clock_->wall_now());
  json seen = patches();
  ASSERT_EQ(seen.size(), 1u);
  // Exactly two filters are expected. The one on binding_state lets the backend decide whether the
  // row may be written, without a read beforehand.
  EXPECT_EQ(seen[0]["params"],
            json::array({json::array({"id", "eq." + row}), json::array({"binding_state", "eq.active"})}));
  json body = body_of(seen[0]);
  EXPECT_EQ(body["last_heartbeat_at"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(body["arch"], "arch-1");
  EXPECT_EQ(body["os_version"], "Debian 12");
  json rows = backend_.cloud().rows("corvanes");
  EXPECT_EQ(rows[0]["arch"], "arch-1");
  EXPECT_TRUE(rows[1]["last_heartbeat_at"].is_null());
  EXPECT_TRUE(rows[1]["arch"].is_null());

  clock_->advance(minutes{5});
  send(row);
  ASSERT_EQ(patches().size(), 2u);
  // The first write succeeded, so the unchanged summary is left out and only the time is sent.
  EXPECT_FALSE(body_of(patches()[1]).contains("arch"));
  EXPECT_EQ(last_, clock_->wall_now());

  // A changed summary goes with the next write; a failed write sends it again with the next one.
  arch_version_ = 2;
  env_cache_.invalidate();
  // The fault applies once, so the third write fails and the fourth goes through.
  backend_.fault("PATCH", "corvanes", {{"status", 503}, {"json", {{"message", "down"}}}, {"times", 1}});
  const std::optional<WallTime> before = last_;
  clock_->advance(minutes{5});
  send(row);
  // A failed write must not move last_, or the next beat would wait a full interval although the
  // row was never updated.
  EXPECT_EQ(last_, before);
  EXPECT_EQ(body_of(patches()[2])["arch"], "arch-2");
  // Sent without moving the clock, as this function does not test whether a beat is due. The
  // summary goes out again because the failed write did not count as delivered.
  send(row);
  EXPECT_EQ(last_, clock_->wall_now());
  EXPECT_EQ(body_of(patches()[3])["arch"], "arch-2");
  EXPECT_EQ(backend_.cloud().rows("corvanes")[0]["arch"], "arch-2");
}

TEST_F(HeartbeatCloudTest, InactiveRowIsLeftAloneButCountsAsSent) {
  // The suspended row does not pass the binding_state filter, so the update touches nothing and
  // the backend still answers 200. That counts as sent and moves last_, so the hub does not retry
  // at once.
  backend_.cloud().insert_rows("corvanes", json::array({{{"id", "row-1"}, {"binding_state", "suspended"}}}));
  send("row-1");
  EXPECT_EQ(last_, clock_->wall_now());
  json rows = backend_.cloud().rows("corvanes");
  EXPECT_TRUE(rows[0]["last_heartbeat_at"].is_null());
  EXPECT_EQ(patches()[0]["status"], 200);
}

}  // namespace
}  // namespace corvane::standalone
