// The claim and keyframe signing replies read from their whole texts (as the hub receives them),
// and the time texts of the records.
#include "core/lumetra/cloud_api/session_claims.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/base/json_reader.hpp"

using namespace corvane;
using namespace corvane::lumetra;
using nlohmann::json;
using ::testing::StartsWith;

namespace {

constexpr const char* kMinimal =
    R"({"session_id":"s1","window_id":"w1","watermark":{"text":"WM"},"expires_at":"2026-12-15T00:00:00Z"})";

// Fifteen elements, null in every optional position.
constexpr const char* kPositional = R"(["s1",null,null,"w1",null,null,null,null,null,null,null,null,["WM"],null,"e"])";

// The sessions of a claim reply text.
Result<std::vector<ClaimedSession>> sessions_of(const std::string& sessions_text) {
  auto reply = codec::parse_json(R"({"ok":true,"sessions":)" + sessions_text + "}");
  if (!reply) return std::unexpected(reply.error());
  return read_claimed_sessions(*reply);
}

std::string sessions_error(const std::string& sessions_text) {
  auto read = sessions_of(sessions_text);
  return read ? "ok" : read.error().text;
}

Result<std::vector<KeyframeDownloadItem>> items_of(const std::string& reply_text) {
  auto reply = codec::parse_json(reply_text);
  if (!reply) return std::unexpected(reply.error());
  return read_keyframe_download_items(*reply);
}

WallTime utc(const char* text) { return *parse_rfc3339(text); }

}  // namespace

TEST(ClaimedSession, ReadsFromTheReplyText) {
  auto minimal = sessions_of(std::string("[") + kMinimal + "]");
  ASSERT_TRUE(minimal) << minimal.error().text;
  ASSERT_EQ(minimal->size(), 1u);
  EXPECT_EQ(minimal->front(),
            (ClaimedSession{
                .session_id = "s1", .window_id = "w1", .watermark = {"WM"}, .expires_at = "2026-12-15T00:00:00Z"}));

  // A repeated key keeps its last value; keys of no field are skipped; null optionals are absent.
  auto full = sessions_of(R"([{"session_id":"s2","window_id":"first","window_id":"second","mode":null,
      "download_kind":"event","window_opened_at":"2024-05-01T08:00:00Z","range_start_at":"a","range_end_at":"b",
      "event_id":"e1","event_type":"drop","event_at":"t","shipment_no":"SH1","camera_id":"cam-9","extra":{"x":[1]},
      "watermark":{"text":"trace","colour":"red"},"relay":{"url":"wss://r","hub_token":"tok","expires_at":"x"},
      "expires_at":"e"}])");
  ASSERT_TRUE(full) << full.error().text;
  const ClaimedSession& session = full->front();
  EXPECT_EQ(session.window_id, "second");
  EXPECT_EQ(session.mode, std::nullopt);
  EXPECT_EQ(session.download_kind, "event");
  EXPECT_EQ(session.window_closed_at, std::nullopt);
  EXPECT_EQ(session.shipment_no, "SH1");
  EXPECT_EQ(session.watermark.text, "trace");
  EXPECT_EQ(session.relay, (RelayInfo{"wss://r", "tok", "x"}));

  json with_null_relay = json::parse(kMinimal);
  with_null_relay["relay"] = nullptr;
  with_null_relay["mode"] = "download";
  auto null_relay = sessions_of(json::array({with_null_relay, json::parse(kPositional)}).dump());
  ASSERT_TRUE(null_relay) << null_relay.error().text;
  EXPECT_EQ(null_relay->at(0).relay, std::nullopt);
  EXPECT_EQ(null_relay->at(0).mode, "download");
  EXPECT_EQ(null_relay->at(1).watermark.text, "WM");

  auto empty = sessions_of("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ClaimedSession, OneBadElementFailsTheList) {
  const auto with = [](const char* key, const json& value) {
    json entry = json::parse(kMinimal);
    entry[key] = value;
    return "[" + entry.dump() + "]";
  };
  json no_expiry = json::parse(kMinimal);
  no_expiry.erase("expires_at");
  const std::string second_without_expiry =
      "[" + std::string(kMinimal) + "," + no_expiry.dump() + "," + std::string(kMinimal) + "]";
  std::string fourteen = kPositional;
  fourteen.replace(fourteen.rfind(",\"e\""), 4, "");

  const struct {
    const char* name;
    std::string sessions;
    std::string error;
  } cases[] = {
      {"relay without hub_token", with("relay", {{"url", "u"}, {"expires_at", "e"}}), "missing field `hub_token`"},
      {"mode as a number", with("mode", 5), "invalid type: integer `5`, expected a string"},
      {"watermark null", with("watermark", nullptr), "invalid type: null, expected struct B3Watermark"},
      {"second of three without expires_at", second_without_expiry, "missing field `expires_at`"},
      {"fourteen positions", "[" + fourteen + "]",
       "invalid length 14, expected struct ClaimedSession with 15 elements"},
      {"sessions an object", "{}", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sessions_error(c.sessions), c.error) << c.name;
  }
  auto missing = read_claimed_sessions(json{{"ok", true}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "invalid type: null, expected a sequence");
}

TEST(RelayInfo, AddressDropsTrailingSlashes) {
  for (const char* url : {"wss://relay.example/base", "wss://relay.example/base/", "wss://relay.example/base//"}) {
    EXPECT_EQ(relay_address(RelayInfo{url, "a+b/c=", "e"}), "wss://relay.example/base/relay?token=a+b/c=") << url;
  }
}

TEST(KeyframeDownloadItem, ExpiryIsOptionalInBothForms) {
  auto read = items_of(R"({"ok":true,"items":[{"keyframeId":"k","objectKey":"o","downloadUrl":"https://d"},
      ["k2","o2","https://d2"],["k3","o3","https://d3","2024-05-01T00:00:00Z"],
      {"keyframeId":"k4","objectKey":"o4","downloadUrl":"https://d4","expiresAt":null,"size":3}]})");
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, (std::vector<KeyframeDownloadItem>{{"k", "o", "https://d", std::nullopt},
                                                      {"k2", "o2", "https://d2", std::nullopt},
                                                      {"k3", "o3", "https://d3", "2024-05-01T00:00:00Z"},
                                                      {"k4", "o4", "https://d4", std::nullopt}}));

  const struct {
    const char* reply;
    const char* error;
  } refusals[] = {
      {R"({"items":[{"keyframeId":"k","objectKey":"o"}]})", "missing field `downloadUrl`"},
      {R"({"items":[["k","o"]]})", "invalid length 2, expected struct KeyframeDownloadItem with 4 elements"},
      {R"({"items":[["k","o","d",null,1]]})", "invalid length 5, expected fewer elements in array"},
      {R"({"items":[{"keyframeId":"k","objectKey":"o","downloadUrl":7}]})",
       "invalid type: integer `7`, expected a string"},
      {R"({"ok":true})", "invalid type: null, expected a sequence"},
  };
  for (const auto& r : refusals) {
    auto refused = items_of(r.reply);
    ASSERT_FALSE(refused) << r.reply;
    EXPECT_THAT(refused.error().text, StartsWith(r.error)) << r.reply;
  }
}

TEST(SessionTimes, OptionalRfc3339) {
  const struct {
    std::optional<std::string> text;
    std::optional<WallTime> expected;
  } cases[] = {
      {"2024-05-01 08:00:00+08:00", utc("2024-05-01T00:00:00Z")},
      {"2024-05-01t08:00:00Z", utc("2024-05-01T08:00:00Z")},
      {"2024-05-01T08:00:00.123456789-01:30", utc("2024-05-01T09:30:00.123456789Z")},
      {"2016-12-31T23:59:60Z", utc("2017-01-01T00:00:00Z")},
      {"2016-12-31T23:59:60.5+00:00", utc("2017-01-01T00:00:00.5Z")},
      {"2024-05-01T08:00:00", std::nullopt},
      {"2024-05-01T08:00:61Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_optional_rfc3339(c.text), c.expected) << c.text.value_or("(absent)");
  }
}

TEST(SessionTimes, KeyframeJobTimeTakesOnlyTexts) {
  EXPECT_EQ(keyframe_job_time(json("2024-05-01 08:00:00+08:00")), utc("2024-05-01T00:00:00Z"));
  EXPECT_EQ(keyframe_job_time(json("2024-05-01T08:00:00")), std::nullopt);
  for (const json& other :
       {json(nullptr), json(1714550400), json::array({"2024-05-01T00:00:00Z"}), json{{"at", "2024-05-01T00:00:00Z"}}}) {
    EXPECT_EQ(keyframe_job_time(other), std::nullopt) << other.dump();
  }
}
