#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/session_claims.hpp"

using namespace corvane::records;
using nlohmann::json;
using ::testing::StartsWith;

namespace {

json session_object() {
  return json::parse(R"({"session_id":"s1","window_id":"w1","watermark":{"text":"WM"},"expires_at":"2026-12-15T00:00:00Z"})");
}

// Fifteen elements, null in every optional position.
json session_array() {
  return json::parse(R"(["s1",null,null,"w1",null,null,null,null,null,null,null,null,["WM"],null,"e"])");
}

std::string sessions_error(const json& sessions) {
  auto read = read_claimed_sessions(json{{"sessions", sessions}});
  return read ? "ok" : read.error().text;
}

std::string live_error(const json& sessions) {
  auto read = read_claimed_live_sessions(json{{"sessions", sessions}});
  return read ? "ok" : read.error().text;
}

}  // namespace

TEST(ClaimedSession, ObjectForm) {
  json entry = session_object();
  entry["camera_id"] = "cam-1";
  entry["relay"] = nullptr;
  auto read = read_claimed_sessions(json{{"sessions", {entry}}});
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->size(), 1u);
  const ClaimedSession& session = read->front();
  EXPECT_EQ(session.session_id, "s1");
  EXPECT_EQ(session.mode, std::nullopt);
  EXPECT_EQ(session.download_kind, std::nullopt);
  EXPECT_EQ(session.watermark.text, "WM");
  EXPECT_EQ(session.relay, std::nullopt);

  entry.erase("relay");
  entry["relay"] = json::array({"wss://relay.example", "tok", "e"});
  auto with_relay = read_claimed_sessions(json{{"sessions", {entry}}});
  ASSERT_TRUE(with_relay) << with_relay.error().text;
  EXPECT_EQ(with_relay->front().relay, (RelayInfo{"wss://relay.example", "tok", "e"}));
}

TEST(ClaimedSession, Refusals) {
  const std::string expected15 = ", expected struct ClaimedSession with 15 elements";
  json fourteen = session_array();
  fourteen.erase(14);
  json sixteen = session_array();
  sixteen.push_back(nullptr);
  json null_watermark = session_object();
  null_watermark["watermark"] = nullptr;
  json second_without_window = json::array({session_object(), session_object(), session_object()});
  second_without_window[1].erase("window_id");
  json relay_missing_token = session_object();
  relay_missing_token["relay"] = {{"url", "u"}, {"expires_at", "e"}};
  json numeric_id = session_object();
  numeric_id["session_id"] = 5;

  EXPECT_EQ(sessions_error(json::array({session_array()})), "ok");
  EXPECT_EQ(sessions_error(json::array({fourteen})), "invalid length 14" + expected15);
  EXPECT_EQ(sessions_error(json::array({sixteen})), "invalid length 16, expected fewer elements in array");
  EXPECT_EQ(sessions_error(json::array({null_watermark})), "invalid type: null, expected struct B3Watermark");
  EXPECT_EQ(sessions_error(second_without_window), "missing field `window_id`");
  EXPECT_EQ(sessions_error(json::array({relay_missing_token})), "missing field `hub_token`");
  EXPECT_EQ(sessions_error(json::array({numeric_id})), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(sessions_error(json::object()), "invalid type: map, expected a sequence");

  auto no_sessions = read_claimed_sessions(json::object());
  ASSERT_FALSE(no_sessions);
  EXPECT_EQ(no_sessions.error().text, "invalid type: null, expected a sequence");
}

TEST(RelayInfo, AddressDropsTrailingSlashes) {
  for (const char* url : {"wss://relay.example/base", "wss://relay.example/base/", "wss://relay.example/base//"}) {
    EXPECT_EQ(relay_address(RelayInfo{url, "a+b/c=", "e"}), "wss://relay.example/base/relay?token=a+b/c=") << url;
  }
}

TEST(KeyframeDownloadItem, Reading) {
  auto read = read_keyframe_download_items(
      json::parse(R"({"items":[{"keyframeId":"k","objectKey":"o","downloadUrl":"https://d"},["k2","o2","https://d2",null]]})"));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, (std::vector<KeyframeDownloadItem>{{"k", "o", "https://d", std::nullopt},
                                                       {"k2", "o2", "https://d2", std::nullopt}}));
  auto refused = read_keyframe_download_items(json::parse(R"({"items":[{"keyframeId":"k","objectKey":"o"}]})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "missing field `downloadUrl`");
  EXPECT_THAT(read_keyframe_download_items(json::parse(R"({"items":[["k","o","d"]]})")).error().text,
              StartsWith("invalid length 3, expected struct KeyframeDownloadItem with 4 elements"));
}

TEST(ClaimedLiveSession, Reading) {
  auto two_keys = read_claimed_live_sessions(json::parse(R"({"sessions":[{"session_id":"s","expires_at":"e"}]})"));
  ASSERT_TRUE(two_keys) << two_keys.error().text;
  EXPECT_EQ(two_keys->front(), (ClaimedLiveSession{"s", std::nullopt, std::nullopt, "e", {}}));

  auto empty_list = read_claimed_live_sessions(
      json::parse(R"({"sessions":[{"session_id":"s","expires_at":"e","ice_servers":[],"camera_id":"  "}]})"));
  ASSERT_TRUE(empty_list);
  EXPECT_EQ(empty_list->front().ice_servers, std::vector<json>{});
  EXPECT_EQ(empty_list->front().camera_id, "  ");

  const json mixed = json::parse(R"([{"urls":"stun:x"},"turn:y",3,null,[1]])");
  auto kept = read_claimed_live_sessions(json{{"sessions", {{{"session_id", "s"}, {"expires_at", "e"}, {"ice_servers", mixed}}}}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(json(kept->front().ice_servers), mixed);

  auto four = read_claimed_live_sessions(json::parse(R"({"sessions":[["s","cam",null,"e"]]})"));
  ASSERT_TRUE(four) << four.error().text;
  EXPECT_EQ(four->front(), (ClaimedLiveSession{"s", "cam", std::nullopt, "e", {}}));

  EXPECT_EQ(live_error(json::parse(R"([{"session_id":"s","expires_at":"e","ice_servers":null}])")),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(live_error(json::parse(R"([["s","cam",null]])")),
            "invalid length 3, expected struct ClaimedLiveSession with 5 elements");
  EXPECT_EQ(live_error(json::parse(R"([["s",null,null,"e",[],1]])")),
            "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(live_error(json::parse(R"([{"session_id":null,"expires_at":"e"}])")),
            "invalid type: null, expected a string");
  EXPECT_EQ(live_error(json::parse(R"([{"session_id":"s"}])")), "missing field `expires_at`");
}
