// Pairing stamp refresh, the stamp written into the hub's row and the binding completion, against
// the fake standalone backend with an injected clock; config.toml, the stamp file and the audit
// log are read back from disk.
#include "core/standalone/backend/standalone_binding.hpp"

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
#include "tests/support/log_capture.hpp"
#include "tests/unit/standalone/standalone_cloud_support.hpp"

namespace corvane::standalone {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Drives the pairing stamp and the binding completion through one fixture, where each step takes
// its input from a different place. refresh_pairing_stamp reads the test's own config_ and writes
// the stamp file, stamp_pairing_code takes that stamp to the fake corvanes row and updates the
// shared state, and complete_standalone_binding reads the row back into the state, config.toml and
// the audit log. The tests change config_, the row or the clock between steps and compare memory
// with disk, because some steps may touch only one of the two.
std::string read_binding_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The audit lines' actions and reasons, in order.
std::vector<std::string> audit_reasons(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::istringstream in(read_binding_file(folder / "standalone-audit.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    json entry = json::parse(line);
    out.push_back(entry["action"].get<std::string>() + ":" + entry["detail"]["reason"].get<std::string>());
  }
  return out;
}

class BindingTest : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME has to point into the temporary home before save_config runs; the member
  // initialisers see to that, since they finish before this body starts. The saved file is the
  // baseline that later tests compare byte for byte.
  BindingTest() {
    // The id holds &, =, a comma and a bracket, characters with a meaning in a query string or a
    // REST filter, so a request built without encoding would select something else.
    config_.hub.hub_id = "hub&id=x,y)";
    config_.hub.pairing_code = "CODE-1234";
    state_ = ws::create_hub_state(config_, hub::HubStateOptions{.clock = clock_});
    EXPECT_TRUE(config::save_config(config_, nullptr));
  }

  std::filesystem::path config_file() const { return *config::config_dir() / "config.toml"; }
  // Reads the state's configuration, not config_. The two drift apart once a step writes to the
  // state, and several tests use the untouched config_.standalone as the expected value for
  // "nothing changed".
  config::StandaloneSection live_section() {
    auto live = state_->config.read_blocking();
    return live->standalone;
  }
  void local_step() { refresh_pairing_stamp(config_, folder_, *clock_); }
  // Needs a stamp on disk, so local_step() has to run first: the optional is dereferenced right
  // after a check that does not end the test.
  Status stamp() {
    std::optional<PairingState> current = read_standalone_pairing(folder_);
    EXPECT_TRUE(current);
    return runtime_.block_on(stamp_pairing_code(backend_.context(), config_.hub.hub_id, *current, *state_));
  }
  void bind() {
    runtime_.block_on(complete_standalone_binding(backend_.context(), config_.hub.hub_id, *state_, folder_));
  }
  // Sets hub_local_id last, so the row belongs to this hub whatever the caller passed in.
  void hub_row(json row) {
    row["hub_local_id"] = config_.hub.hub_id;
    backend_.cloud().insert_rows("corvanes", json::array({std::move(row)}));
  }

  // Declaration order matters from here on: xdg_ and folder_ take their paths from home_, which
  // must exist before them.
  testing::TempDir home_;
  testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", home_.path().c_str()};
  std::filesystem::path folder_ = home_.path() / "standalone";
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  config::HubConfig config_;
  std::shared_ptr<hub::HubState> state_;
  test::StandaloneBackend backend_;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(BindingTest, UnboundStampIsRewrittenAfterTenMinutesOrForANewCode) {
  testing::LogCapture log = testing::LogCapture::of_target("corvane_core::standalone");
  const std::string refreshed = "standalone 未绑定：配对码派生缓存已按 config 码值刷新（打点用）";
  local_step();
  const std::optional<PairingState> first = read_standalone_pairing(folder_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pairing_code_hash, pairing_code_digest("CODE-1234"));
  EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{refreshed});

  // The first stamp was written at second 0. At 599 seconds it must come back unchanged, and at
  // 600 it is replaced, so the limit itself already counts as expired.
  clock_->advance(seconds{599});
  local_step();
  EXPECT_EQ(read_standalone_pairing(folder_), first);
  EXPECT_EQ(log.messages("INFO").size(), 1u);

  clock_->advance(seconds{1});
  local_step();
  EXPECT_EQ(read_standalone_pairing(folder_)->issued_at, clock_->wall_now());
  EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{refreshed, refreshed}));

  // A new code: a new stamp at once, and its digest in the next row write.
  hub_row({{"id", "row-1"}, {"organization_id", nullptr}});
  config_.hub.pairing_code = "CODE-9999";
  // The current stamp is only five seconds old here, so age cannot be the reason for the rewrite;
  // the changed code is.
  clock_->advance(seconds{5});
  local_step();
  ASSERT_TRUE(stamp());
  json rows = backend_.cloud().rows("corvanes");
  EXPECT_EQ(rows[0]["pairing_code_hash"], pairing_code_digest("CODE-9999"));
  json patch = backend_.requests({{"method", "PATCH"}})[0];
  const std::string issued = json::parse(patch["body"].get<std::string>())["pairing_code_issued_at"].get<std::string>();
  // The clock starts at 22:13:20 and has moved 599 + 1 + 5 = 605 seconds, which gives 22:23:25.
  // The row thus carries the time of the stamp's rewrite.
  EXPECT_EQ(issued, "2023-11-14T22:23:25+00:00");
  log.stop();
  EXPECT_EQ(log.messages("INFO").size(), 3u);
  // Neither the codes nor their digests may reach the log, although three refreshes and one row
  // write have just been logged over.
  for (const std::string& secret : {std::string("CODE-1234"), std::string("CODE-9999"),
                                    pairing_code_digest("CODE-9999"), pairing_code_digest("CODE-1234")}) {
    EXPECT_FALSE(log.contains(secret));
  }
}

TEST_F(BindingTest, StampWithoutRowLogsTwiceAndCreatesNothing) {
  // This row's id is the part of the hub id before the &. A filter cut off at that character would
  // find it and patch a foreign row instead of reporting that none exists.
  backend_.cloud().insert_rows("corvanes", json::array({{{"id", "other"}, {"hub_local_id", "hub"}}}));
  local_step();
  const std::string before = read_binding_file(config_file());
  testing::LogCapture log = testing::LogCapture::of_target("corvane_core::standalone");
  Status result = stamp();
  log.stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "corvanes 行不存在（建行支已退役，不建行）");
  EXPECT_EQ(
      log.messages("WARN"),
      (std::vector<std::string>{
          "stamp_pairing_code：按 hub_local_id 查无 corvanes 行，跳过打点不建行（建行支已退役，行由云端 pair 端点签发）",
          "standalone 配对打点写回失败（下轮重试）：corvanes 行不存在（建行支已退役，不建行）"}));
  // Still the one row inserted above, so the failed lookup did not lead to an insert.
  EXPECT_EQ(backend_.cloud().rows("corvanes").size(), 1u);
  EXPECT_TRUE(backend_.requests({{"method", "PATCH"}}).empty());
  EXPECT_EQ(live_section(), config_.standalone);
  EXPECT_EQ(read_binding_file(config_file()), before);
  // The hub id went as one encoded value.
  EXPECT_EQ(backend_.requests()[0]["params"][0], json::array({"hub_local_id", "eq." + config_.hub.hub_id}));
}

TEST_F(BindingTest, StampSetsTheRowIdInMemoryOnly) {
  hub_row({{"id", "row,1&x=)"}});
  // A second row with the shortened hub id again stands in as a decoy; it must keep an empty
  // pairing_code_hash.
  backend_.cloud().insert_rows("corvanes", json::array({{{"id", "row"}, {"hub_local_id", "hub"}}}));
  local_step();
  const std::string before = read_binding_file(config_file());
  ASSERT_TRUE(stamp());
  EXPECT_EQ(live_section().hub_row_id, "row,1&x=)");
  // The row id is known to the running state but config.toml stays byte for byte the same; only a
  // completed binding writes it to disk.
  EXPECT_EQ(read_binding_file(config_file()), before);
  json rows = backend_.cloud().rows("corvanes");
  EXPECT_EQ(rows[0]["pairing_code_hash"], pairing_code_digest("CODE-1234"));
  EXPECT_TRUE(rows[1]["pairing_code_hash"].is_null());
  EXPECT_TRUE(live_section().organization_id == std::nullopt);
}

TEST_F(BindingTest, BindingNeedsOrganisationAndDeviceTokenHash) {
  // An organisation alone is not enough: the empty device_token_hash counts as absent, so the
  // first bind() leaves the configuration and the stamp as they are.
  hub_row({{"id", "row-1"}, {"organization_id", "org-1"}, {"device_token_hash", ""}});
  local_step();
  bind();
  EXPECT_EQ(live_section(), config_.standalone);
  EXPECT_TRUE(read_standalone_pairing(folder_));

  backend_.cloud().update_rows("corvanes", {{"id", "row-1"}}, {{"device_token_hash", "h"}});
  bind();
  EXPECT_EQ(live_section().organization_id, "org-1");
  EXPECT_EQ(live_section().hub_row_id, "row-1");
  const std::string saved = read_binding_file(config_file());
  EXPECT_NE(saved.find("organization_id = \"org-1\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("hub_row_id = \"row-1\""), std::string::npos) << saved;
  EXPECT_FALSE(read_standalone_pairing(folder_));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "standalone-pairing.json"));
  EXPECT_EQ(audit_reasons(folder_), std::vector<std::string>{"pairing_code_cleared:binding_completed"});

  // The next passes see the binding: no stamp, no further audit line.
  config_.standalone = live_section();
  local_step();
  local_step();
  EXPECT_EQ(audit_reasons(folder_), std::vector<std::string>{"pairing_code_cleared:binding_completed"});
}

TEST_F(BindingTest, BoundStartRemovesALeftoverStampOnce) {
  local_step();
  ASSERT_TRUE(read_standalone_pairing(folder_));
  // The organisation id alone marks the configuration as bound. The next step removes the stamp
  // and audits it with already_bound; the one after finds no stamp and must not add a second line.
  config_.standalone.organization_id = "org-1";
  local_step();
  local_step();
  EXPECT_FALSE(read_standalone_pairing(folder_));
  EXPECT_EQ(audit_reasons(folder_), std::vector<std::string>{"pairing_code_cleared:already_bound"});
}

TEST_F(BindingTest, FailedBindingSaveKeepsTheValuesInMemory) {
  hub_row({{"id", "row-1"}, {"organization_id", "org-1"}, {"device_token_hash", "h"}});
  std::filesystem::remove(config_file());
  // A folder in place of config.toml makes the save fail. The binding must still hold in memory,
  // so the hub can go on with the values it read from the row.
  std::filesystem::create_directory(config_file());
  bind();
  EXPECT_EQ(live_section().organization_id, "org-1");
  EXPECT_EQ(live_section().hub_row_id, "row-1");
  EXPECT_TRUE(std::filesystem::is_directory(config_file()));
}

}  // namespace
}  // namespace corvane::standalone
