// The version policy of remote upgrade commands, the readers of manifests, replies and the
// updater's state file, and the hub API header builder.
#include "core/station/upgrade_policy.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hub/upgrade_commands.hpp"
#include "core/station/hub_api_client.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::station {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// 2023-11-14T22:13:20Z
const WallTime kNow = WallTime{std::chrono::seconds{1'700'000'000}};

UpgradeCommand upgrade_to(std::string version) {
  return UpgradeCommand{.id = "c1", .kind = "upgrade", .target_version = std::move(version), .origin = "platform"};
}

UpgradeCheckContext context() {
  return UpgradeCheckContext{.running_version = "1.0.0",
                             .brand = std::nullopt,
                             .rolled_back_from = std::nullopt,
                             .last_good_version = std::nullopt,
                             .now = kNow};
}

ManifestFacts offering(std::string version) {
  return ManifestFacts{.blocked_versions = {}, .version = std::move(version), .brand = std::nullopt};
}

struct PolicyCase {
  std::string name;
  UpgradeCommand command;
  ManifestFacts facts;
  UpgradeCheckContext context;
  std::optional<std::string> verdict;  // none: accepted
};

std::vector<PolicyCase> policy_cases() {
  std::vector<PolicyCase> cases;
  auto add = [&](std::string name, auto change, std::optional<std::string> verdict) {
    PolicyCase c{std::move(name), upgrade_to("2.0.0"), offering("2.0.0"), context(), std::move(verdict)};
    change(c);
    cases.push_back(std::move(c));
  };
  add("plain upgrade", [](PolicyCase&) {}, std::nullopt);
  // Expiry.
  add("expires exactly now", [](PolicyCase& c) { c.command.expires_at = "2023-11-14T22:13:20Z"; }, "expired");
  add(
      "expires one nanosecond later", [](PolicyCase& c) { c.command.expires_at = "2023-11-14T22:13:20.000000001Z"; },
      std::nullopt);
  add(
      "blank separator and an offset", [](PolicyCase& c) { c.command.expires_at = "2023-11-15 06:13:20+08:00"; },
      "expired");
  add("a date alone is no deadline", [](PolicyCase& c) { c.command.expires_at = "2000-01-01"; }, std::nullopt);
  add(
      "expiry comes before the kind",
      [](PolicyCase& c) {
        c.command.expires_at = "2020-01-01T00:00:00Z";
        c.command.kind = "bogus";
      },
      "expired");
  // Brand.
  add(
      "no configured brand: no brand check",
      [](PolicyCase& c) {
        c.command.brand = "x";
        c.facts.brand = "y";
      },
      std::nullopt);
  add(
      "a blank configured brand: no brand check",
      [](PolicyCase& c) {
        c.context.brand = "  ";
        c.command.brand = "x";
      },
      std::nullopt);
  add(
      "command brand with a leading blank",
      [](PolicyCase& c) {
        c.context.brand = "q";
        c.command.brand = " q";
      },
      "brand_mismatch");
  add(
      "command brand matches, manifest's is not looked at",
      [](PolicyCase& c) {
        c.context.brand = "q";
        c.command.brand = "q";
        c.facts.brand = "p";
      },
      std::nullopt);
  add(
      "blank command brand: the manifest's decides",
      [](PolicyCase& c) {
        c.context.brand = "q";
        c.command.brand = "  ";
        c.facts.brand = "p";
      },
      "brand_mismatch");
  add(
      "blank command brand, manifest of the same brand",
      [](PolicyCase& c) {
        c.context.brand = "q";
        c.command.brand = "";
        c.facts.brand = "q";
      },
      std::nullopt);
  add(
      "brand compare is case-sensitive",
      [](PolicyCase& c) {
        c.context.brand = "q";
        c.facts.brand = "Q";
      },
      "brand_mismatch");
  // Upgrade.
  add(
      "running version, also blocked and moved",
      [](PolicyCase& c) {
        c.command.target_version = "1.0.0";
        c.facts.version = "3.0.0";
        c.facts.blocked_versions = {"1.0.0"};
      },
      "already_current");
  add("no manifest", [](PolicyCase& c) { c.facts = ManifestFacts{}; }, "manifest_moved");
  add("manifest offers another version", [](PolicyCase& c) { c.facts.version = "2.0.1"; }, "manifest_moved");
  add("blocked", [](PolicyCase& c) { c.facts.blocked_versions = {"1.5", "2.0.0"}; }, "version_blocked");
  add(
      "rolled back from, forced by the platform",
      [](PolicyCase& c) {
        c.context.rolled_back_from = "2.0.0";
        c.command.force = true;
      },
      std::nullopt);
  add(
      "rolled back from, forced by another origin",
      [](PolicyCase& c) {
        c.context.rolled_back_from = "2.0.0";
        c.command.force = true;
        c.command.origin = "console";
      },
      "rolled_back_version");
  add(
      "rolled back from, not forced", [](PolicyCase& c) { c.context.rolled_back_from = "2.0.0"; },
      "rolled_back_version");
  add("rolled back from another version", [](PolicyCase& c) { c.context.rolled_back_from = "1.9.0"; }, std::nullopt);
  // Rollback and other kinds.
  add(
      "rollback to the last good version, without a manifest",
      [](PolicyCase& c) {
        c.command.kind = "rollback";
        c.command.target_version = "0.9.0";
        c.facts = ManifestFacts{};
        c.context.last_good_version = "0.9.0";
      },
      std::nullopt);
  add(
      "rollback without a last good version",
      [](PolicyCase& c) {
        c.command.kind = "rollback";
        c.command.target_version = "0.9.0";
      },
      "rollback_target_mismatch");
  add(
      "rollback to another version",
      [](PolicyCase& c) {
        c.command.kind = "rollback";
        c.command.target_version = "0.9.0";
        c.context.last_good_version = "0.8.0";
      },
      "rollback_target_mismatch");
  add("kind in another letter case", [](PolicyCase& c) { c.command.kind = "Upgrade"; }, "unsupported_kind");
  add("empty kind", [](PolicyCase& c) { c.command.kind = ""; }, "unsupported_kind");
  return cases;
}

TEST(UpgradePolicy, VerdictsInTheirOrder) {
  for (const PolicyCase& c : policy_cases()) {
    SCOPED_TRACE(c.name);
    const auto verdict = validate_upgrade_command(c.command, c.facts, c.context);
    EXPECT_EQ(verdict ? std::optional<std::string>(*verdict) : std::nullopt, c.verdict);
  }
}

TEST(UpgradePolicy, BlockedVersionLists) {
  const struct {
    const char* name;
    json value;
    std::vector<std::string> blocked;
  } cases[] = {
      {"strings and version objects; a number is skipped",
       {{"blocked_versions", json::array({{{"version", "1"}}, "2", 3, {{"version", 4}}, nullptr})}},
       {"1", "2"}},
      {"a text under the first spelling passes to the next",
       {{"blocked_versions", "1.0"}, {"blockedVersions", {"a"}}},
       {"a"}},
      {"the first array wins", {{"version_blocks", {"x"}}, {"blocked", {"y"}}, {"blockedVersions", {"z"}}}, {"z"}},
      {"last spelling", {{"blocked", {" v ", " v "}}}, {" v ", " v "}},
      {"none", {{"other", {"x"}}}, {}},
      {"not an object", json::array({"x"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_blocked_versions(c.value), c.blocked);
  }
}

TEST(UpgradePolicy, ManifestFacts) {
  EXPECT_EQ(parse_manifest_facts(json{{"version", "2.0.0"}, {"brand", ""}, {"blocked", {"1.9"}}}),
            (ManifestFacts{.blocked_versions = {"1.9"}, .version = "2.0.0", .brand = ""}));
  EXPECT_EQ(parse_manifest_facts(json{{"version", 2}, {"brand", nullptr}}), ManifestFacts{});
  EXPECT_EQ(parse_manifest_facts(json("text")), ManifestFacts{});
}

TEST(UpgradePolicy, ManifestAddressFromTheRecordOrBuiltIn) {
  cloud::UpgradeCommands state;
  const std::string built_in = upgrade_manifest_url(state);
  EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
  EXPECT_TRUE(built_in.ends_with("/downloads/hub/latest.json")) << built_in;
  state.set_manifest_url("https://127.0.0.1:9/channel/latest.json");
  EXPECT_EQ(upgrade_manifest_url(state), "https://127.0.0.1:9/channel/latest.json");
}

TEST(UpgradePolicy, UpdateStateFile) {
  testing::TempDir dir;
  const auto file = dir.path() / "update-state.json";
  TestClock clock(kNow);
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> rolled_back_from;
    std::optional<std::string> last_good_version;
  } cases[] = {
      {"missing", std::nullopt, std::nullopt, std::nullopt},
      {"not JSON", "{rolled_back_from", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"a number", "42", std::nullopt, std::nullopt},
      {"both keys, others ignored", R"({"pending_version":"3","rolled_back_from":"2.0.0","last_good_version":"1.9.0"})",
       "2.0.0", "1.9.0"},
      {"empty text and another type count as absent", R"({"rolled_back_from":"","last_good_version":7})", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (c.content) testing::write_file(file, *c.content);
    const UpgradeCheckContext loaded = load_upgrade_check_context(dir.path(), "q", clock);
    EXPECT_EQ(loaded.rolled_back_from, c.rolled_back_from);
    EXPECT_EQ(loaded.last_good_version, c.last_good_version);
    EXPECT_EQ(loaded.brand, "q");
    EXPECT_EQ(loaded.running_version, CORVANE_VERSION);
    EXPECT_EQ(loaded.now, kNow);
  }
}

TEST(UpgradeCommandReplies, ShapesOfTheReply) {
  const UpgradeCommand bare{.id = "c1", .kind = "upgrade", .target_version = "2.0.0", .origin = "platform"};
  const struct {
    const char* name;
    json reply;
    std::vector<std::string> ids;
    std::vector<std::string> blocked;
  } cases[] = {
      {"bare array", json::parse(R"([{"id":"c1","target_version":"2.0.0"}])"), {"c1"}, {}},
      {"data holding commands and blocked versions",
       json::parse(R"({"data":{"commands":[{"id":"c1","target_version":"2"},{"id":"c2","targetVersion":"3"}],
                               "blocked_versions":["2.5"]}})"),
       {"c1", "c2"},
       {"2.5"}},
      {"commands as an object beside a data array",
       json::parse(R"({"commands":{"id":"c1","target_version":"2"},"data":[{"id":"c2","target_version":"3"}]})"),
       {},
       {}},
      {"data array", json::parse(R"({"data":[{"id":"c1","target_version":"2"}],"blocked":["9"]})"), {"c1"}, {}},
      {"root object holding data array and blocked",
       json::parse(R"({"data":{"data":[{"id":"c1","target_version":"2"}],"blocked":["9"]}})"),
       {"c1"},
       {"9"}},
      {"skipped elements",
       json::parse(R"([{"id":"a","target_version":null,"targetVersion":"2"},{"id":7,"target_version":"2"},
                       {"target_version":"2"},{"id":"","target_version":"2"},"c9",{"id":"ok","targetVersion":"4"}])"),
       {"ok"},
       {}},
      {"not JSON of any use", json("text"), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpgradeCommandReply parsed = parse_upgrade_commands(c.reply);
    std::vector<std::string> ids;
    for (const auto& command : parsed.commands) ids.push_back(command.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(parsed.blocked_versions, c.blocked);
  }
  EXPECT_THAT(parse_upgrade_commands(json::parse(R"([{"id":"c1","target_version":"2.0.0"}])")).commands,
              ElementsAre(bare));
}

TEST(UpgradeCommandReplies, FieldsTakeTheFirstPresentKey) {
  const json reply = json::parse(R"([{"id":"c1","targetVersion":"2","target_version":"3","kind":"","origin":"",
    "force":"true","brand":" q","expires_at":5,"expiresAt":"2030-01-01T00:00:00Z","createdAt":"2024-01-01T00:00:00Z"},
    {"id":"c2","target_version":"2","kind":"rollback","origin":"console","force":true,"brand":null,
     "expiresAt":"2030-01-01T00:00:00Z","created_at":"x"}])");
  const auto commands = parse_upgrade_commands(reply).commands;
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], (UpgradeCommand{.id = "c1",
                                         .kind = "",
                                         .target_version = "3",
                                         .origin = "",
                                         .brand = " q",
                                         .expires_at = std::nullopt,
                                         .created_at = "2024-01-01T00:00:00Z",
                                         .force = false}));
  EXPECT_EQ(commands[1], (UpgradeCommand{.id = "c2",
                                         .kind = "rollback",
                                         .target_version = "2",
                                         .origin = "console",
                                         .brand = std::nullopt,
                                         .expires_at = "2030-01-01T00:00:00Z",
                                         .created_at = "x",
                                         .force = true}));
}

TEST(HubAuthHeaders, CasesOfTheBuilder) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    std::string token, row, proof;
    std::optional<Headers> headers;
    std::string error;
  } cases[] = {
      {"all three", "anon", "r1", "proof",
       Headers{{"Authorization", "Bearer anon"},
               {"x-hub-id", "r1"},
               {"x-hub-row-id", "r1"},
               {"x-hub-device-proof", "proof"},
               {"Content-Type", "application/json"}},
       ""},
      {"no token: no Authorization", "", "r1", "proof",
       Headers{{"x-hub-id", "r1"},
               {"x-hub-row-id", "r1"},
               {"x-hub-device-proof", "proof"},
               {"Content-Type", "application/json"}},
       ""},
      {"empty row and proof", "anon", "", "",
       Headers{{"Authorization", "Bearer anon"},
               {"x-hub-id", ""},
               {"x-hub-row-id", ""},
               {"x-hub-device-proof", ""},
               {"Content-Type", "application/json"}},
       ""},
      {"tab and Chinese in the row id", "", "行\t1", "p",
       Headers{{"x-hub-id", "行\t1"},
               {"x-hub-row-id", "行\t1"},
               {"x-hub-device-proof", "p"},
               {"Content-Type", "application/json"}},
       ""},
      {"line feed in the token comes first", "a\nb", "r\r", std::string("p\x7f"), std::nullopt, "通道凭证头非法"},
      {"carriage return in the row id", "anon", "r\r1", std::string("p\x7f"), std::nullopt, "Hub 行 id 头非法"},
      {"DEL in the proof", "anon", "r1", std::string("p\x7f"), std::nullopt, "设备自证头非法"},
      {"NUL in the proof", "anon", "r1", std::string("p\0q", 3), std::nullopt, "设备自证头非法"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_hub_auth_headers(c.token, c.row, c.proof);
    if (c.headers) {
      ASSERT_TRUE(built) << built.error().text;
      EXPECT_EQ(*built, *c.headers);
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace corvane::station
