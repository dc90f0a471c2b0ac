// Confirmation against the fake cloud over TLS on loopback.
#include "updater-service/cloud_confirm.hpp"

#include <gtest/gtest.h>

#include "support/fake_cloud.hpp"
#include "support/test_support.hpp"

namespace corvane::update_service {
namespace {

using nlohmann::json;
using testing::FakeCloud;

// Runs confirm_upgrade_command() against one fake cloud shared by the suite. A test scripts the
// reply for a row with target() or leaves the row without a server with unreachable(), asks
// through outcome(), and may then read the fake's log to see what was sent. Because cloud_ is
// static, SetUp() has to reset it so that no test sees another's routes or requests.
class CloudConfirm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = new FakeCloud(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override { cloud_->reset(); }

  // The defaults match what outcome() asks for, so a case overrides just the field it tests. A
  // reply meant to be accepted from row-b must pass "row-b" as hub, because the default names
  // row-a.
  static json command(const std::string& status, const std::string& hub = "row-a", const std::string& version = "1.2.3",
                      const std::string& id = "cmd-1") {
    return json{{"ok", true},
                {"command", {{"id", id}, {"hub_id", hub}, {"target_version", version}, {"status", status}}}};
  }
  // A target whose replies the fake scripts under its own row id.
  static ConfirmTarget target(const std::string& row, std::optional<json> response) {
    if (response) {
      cloud_->add_route({{"method", "GET"},
                         {"path", "/api/corvanes/" + row + "/upgrade-commands/{id}"},
                         {"responses", json::array({*response})}});
    }
    // The proof follows from the row: "row-a" gives "proof-row-a", which the header test expects.
    return {cloud_->base_url(), row, "proof-" + row, "anon-key"};
  }
  static ConfirmTarget unreachable(const std::string& row) {
    return {"https://127.0.0.1:" + std::to_string(testing::free_port()), row, "p", "anon-key"};
  }
  // Every call asks for "cmd-1" and "1.2.3", so a reply naming "cmd-2" or "1.2.4" counts as a
  // mismatch.
  static std::string outcome(const std::vector<ConfirmTarget>& targets, const ConfirmOptions& options = loopback()) {
    auto result = confirm_upgrade_command(targets, "cmd-1", "1.2.3", options);
    return result ? "confirmed" : result.error().text;
  }
  static ConfirmOptions loopback() {
    ConfirmOptions options;
    options.allow_loopback = true;
    return options;
  }
  static inline FakeCloud* cloud_ = nullptr;
};

TEST_F(CloudConfirm, OutcomeOfTheTargetsInOrder) {
  const auto ok200 = [](json body) { return json{{"status", 200}, {"json", std::move(body)}}; };
  const json not_found = {{"status", 404}, {"json", {{"error", "not found"}}}};
  // A confirmed target decides at once. Otherwise a later terminal or mismatch answer replaces the
  // earlier one, a 404 does not replace a terminal answer, and an unreachable target does not
  // replace a 404. "ok" must be the boolean true, the status is compared with its case, and a
  // leading v in the version is ignored.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::optional<json>>> targets;  // row, reply (none: unreachable)
    const char* outcome;
  } cases[] = {
      {"unreachable, then downloading",
       {{"row-x", std::nullopt}, {"row-a", ok200(command("downloading"))}},
       "confirmed"},
      {"404, then unreachable", {{"row-a", not_found}, {"row-x", std::nullopt}}, "cloud_command_not_found"},
      {"terminal, then 404", {{"row-a", ok200(command("failed"))}, {"row-b", not_found}}, "cloud_command_terminal"},
      {"other hub, then expired",
       {{"row-a", ok200(command("issued", "row-z"))}, {"row-b", ok200(command("expired", "row-b"))}},
       "cloud_command_terminal"},
      {"expired, then other hub",
       {{"row-b", ok200(command("expired", "row-b"))}, {"row-a", ok200(command("issued", "row-z"))}},
       "cloud_command_mismatch"},
      {"ok false", {{"row-a", ok200({{"ok", false}, {"command", command("acked")["command"]}})}}, "cloud_unreachable"},
      {"ok as text",
       {{"row-a", ok200({{"ok", "true"}, {"command", command("acked")["command"]}})}},
       "cloud_unreachable"},
      {"not JSON", {{"row-a", json{{"status", 200}, {"text", "<html>"}}}}, "cloud_unreachable"},
      {"server error", {{"row-a", json{{"status", 500}}}}, "cloud_unreachable"},
      {"no command", {{"row-a", ok200({{"ok", true}})}}, "cloud_command_mismatch"},
      {"acked", {{"row-a", ok200(command("acked"))}}, "confirmed"},
      {"Acked", {{"row-a", ok200(command("Acked"))}}, "cloud_command_mismatch"},
      {"version with a v", {{"row-a", ok200(command("installing", "row-a", "v1.2.3"))}}, "confirmed"},
      {"other version", {{"row-a", ok200(command("installing", "row-a", "1.2.4"))}}, "cloud_command_mismatch"},
      {"other command id", {{"row-a", ok200(command("issued", "row-a", "1.2.3", "cmd-2"))}}, "cloud_command_mismatch"},
      {"confirmed first stops",
       {{"row-a", ok200(command("issued"))}, {"row-b", ok200(command("failed", "row-b"))}},
       "confirmed"},
      {"no targets", {}, "cloud_unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Many cases script row-a anew, so each one starts from a reset fake.
    cloud_->reset();
    std::vector<ConfirmTarget> targets;
    for (const auto& [row, reply] : c.targets) targets.push_back(reply ? target(row, reply) : unreachable(row));
    EXPECT_EQ(outcome(targets), c.outcome);
  }
  // A confirmed target ends the round: the second one was never asked.
  EXPECT_TRUE(cloud_->log({{"path", "/api/corvanes/row-b/upgrade-commands/cmd-1"}}).empty());
}

TEST_F(CloudConfirm, RequestCarriesExactlyTheStationCredentials) {
  const auto t = target("row-a", json{{"status", 200}, {"json", command("acked")}});
  ASSERT_EQ(outcome({t}), "confirmed");
  const auto entries = cloud_->log({{"path", "/api/corvanes/row-a/upgrade-commands/cmd-1"}});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["method"], "GET");
  std::map<std::string, std::string> headers;
  for (const auto& header : entries[0]["headers"]) headers[header[0].get<std::string>()] = header[1].get<std::string>();
  // HTTP header names ignore case, so the lookup does too. A missing header gives "<absent>",
  // which cannot pass for an empty value.
  const auto value = [&](const std::string& name) {
    for (const auto& [key, v] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return v;
    }
    return std::string("<absent>");
  };
  EXPECT_EQ(value("Authorization"), "Bearer anon-key");
  EXPECT_EQ(value("x-hub-row-id"), "row-a");
  EXPECT_EQ(value("x-hub-device-proof"), "proof-row-a");
  EXPECT_EQ(value("User-Agent"), "QuilloryHubUpdater/1.0");

  // Loopback only when allowed: otherwise nothing is sent.
  cloud_->clear_log();
  // The route for row-a still stands and answered above, so this result comes from the default
  // options refusing loopback.
  EXPECT_EQ(outcome({t}, ConfirmOptions{}), "cloud_unreachable");
  // A row id that would add a header line: nothing is sent.
  ConfirmTarget injected = t;
  // The CR LF would end the row id's header line and begin a second header.
  injected.hub_row_id = "row-a\r\nx-evil: 1";
  EXPECT_EQ(outcome({injected}), "cloud_unreachable");
  // The log was cleared before both refused calls, so this one check covers the two of them.
  EXPECT_TRUE(cloud_->log({{"kind", "http"}}).empty());
}

TEST_F(CloudConfirm, BodyCapAndStalledRepliesCountAsNoAnswer) {
  // Builds valid JSON of exactly `size` bytes. The first insert puts an empty pad field of 9 bytes
  // before the closing brace, the second fills it between its quotes: a 100-byte body grows to
  // 109, and a size of 200 then adds 91 x's. `size` must not be below the length after the first
  // insert, or the unsigned subtraction wraps.
  const auto padded = [](std::size_t size) {
    std::string body = command("acked").dump();
    body.insert(body.size() - 1, ",\"pad\":\"\"");
    body.insert(body.size() - 2, std::string(size - body.size(), 'x'));
    return body;
  };
  ASSERT_EQ(padded(kMaxConfirmBodyBytes).size(), kMaxConfirmBodyBytes);
  // Sent as text so that the fake returns these very bytes. The cap is inclusive: a body of the
  // full size confirms, one byte more does not.
  auto t = target("row-a", json{{"status", 200}, {"text", padded(kMaxConfirmBodyBytes)}});
  EXPECT_EQ(outcome({t}), "confirmed");
  t = target("row-a", json{{"status", 200}, {"text", padded(kMaxConfirmBodyBytes + 1)}});
  EXPECT_EQ(outcome({t}), "cloud_unreachable");

  // A reply that never comes is abandoned after the stall window, and the next target is asked.
  // Without an overall limit only the stall window can end the first request.
  t = target("row-a", json{{"stall", true}});
  auto options = loopback();
  options.stall_window = std::chrono::seconds{1};
  options.total_timeout = std::chrono::milliseconds{0};
  // The 404 outcome proves that row-b was asked, since a stalled row-a alone would give
  // "cloud_unreachable".
  EXPECT_EQ(outcome({t, target("row-b", json{{"status", 404}})}, options), "cloud_command_not_found");
  // The fake outlives this test, so the request it still holds is let go here.
  cloud_->release_stalls();
}

}  // namespace
}  // namespace corvane::update_service
