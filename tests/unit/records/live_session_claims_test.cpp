/*
 * Checks how claimed live sessions are read from the "sessions" member of an already parsed reply.
 * Each session may be an object or an array, and one bad session fails the whole list. Errors
 * found this way carry no line or column, so they are compared in full; the repeated-key case
 * reads text instead, since parsing has already merged such keys.
 */
#include "core/records/live_session_claims.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"

using namespace corvane::records;
using nlohmann::json;

namespace {

// Wraps the list as the reader expects it and returns the error text. A list that reads well gives
// "ok", so an unexpected success shows up as a plain mismatch.
std::string live_error(const json& sessions) {
  auto read = read_claimed_live_sessions(json{{"sessions", sessions}});
  return read ? "ok" : read.error().text;
}

}  // namespace

TEST(ClaimedLiveSession, Reading) {
  auto two_keys = read_claimed_live_sessions(json::parse(R"({"sessions":[{"session_id":"s","expires_at":"e"}]})"));
  ASSERT_TRUE(two_keys) << two_keys.error().text;
  // Only session_id and expires_at are required. The two ids between them stay without a value,
  // and the server list is empty.
  EXPECT_EQ(two_keys->front(), (ClaimedLiveSession{"s", std::nullopt, std::nullopt, "e", {}}));

  auto empty_list = read_claimed_live_sessions(
      json::parse(R"({"sessions":[{"session_id":"s","expires_at":"e","ice_servers":[],"camera_id":"  "}]})"));
  ASSERT_TRUE(empty_list);
  EXPECT_EQ(empty_list->front().ice_servers, std::vector<json>{});
  // Blanks are kept as a value: the camera id is neither trimmed nor treated as absent.
  EXPECT_EQ(empty_list->front().camera_id, "  ");

  // Server entries are not interpreted, so objects, strings, numbers, null and arrays must all
  // come back unchanged and in order.
  const json mixed = json::parse(R"([{"urls":"stun:x"},"turn:y",3,null,[1]])");
  auto kept = read_claimed_live_sessions(
      json{{"sessions", {{{"session_id", "s"}, {"expires_at", "e"}, {"ice_servers", mixed}}}}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(json(kept->front().ice_servers), mixed);

  // In an array ice_servers comes last and may be left off, so four elements are enough. Three are
  // too few because expires_at is the fourth, and six are one too many.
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
  // A reply without "sessions" fails with the same message as a null one; it does not count as an
  // empty list.
  auto no_sessions = read_claimed_live_sessions(json::object());
  ASSERT_FALSE(no_sessions);
  EXPECT_EQ(no_sessions.error().text, "invalid type: null, expected a sequence");
}

// expires_at is kept as plain text, so "not a time" is accepted, and unknown members are ignored.
// Both forms may be mixed in one list.
TEST(ClaimedLiveSession, EdgeCasesOfBothForms) {
  const struct {
    const char* sessions;
    std::vector<ClaimedLiveSession> read;
  } ok_cases[] = {
      {R"([{"session_id":"s","camera_id":null,"station_id":null,"expires_at":"not a time","extra":1}])",
       {{"s", std::nullopt, std::nullopt, "not a time", {}}}},
      {R"([["s",null,"st","e",[{"urls":["stun:a"]},"x"]]])",
       {{"s", std::nullopt, "st", "e", {json{{"urls", json::array({"stun:a"})}}, json("x")}}}},
      {R"([["a",null,null,"e"],{"session_id":"b","expires_at":"f"}])",
       {{"a", std::nullopt, std::nullopt, "e", {}}, {"b", std::nullopt, std::nullopt, "f", {}}}},
  };
  for (const auto& c : ok_cases) {
    auto read = read_claimed_live_sessions(json{{"sessions", json::parse(c.sessions)}});
    ASSERT_TRUE(read) << c.sessions << ": " << read.error().text;
    EXPECT_EQ(*read, c.read) << c.sessions;
  }
  EXPECT_EQ(live_error(json::parse(R"([{"session_id":"s","camera_id":"c"}])")), "missing field `expires_at`");
  EXPECT_EQ(live_error(json::parse(R"([{"session_id":"s","expires_at":"e"},["t"]])")),
            "invalid length 1, expected struct ClaimedLiveSession with 5 elements");
  // A key given twice can only be seen in the text.
  auto twice = corvane::codec::read_json<ClaimedLiveSession>(R"({"session_id":"s","session_id":"t","expires_at":"e"})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text.starts_with("duplicate field `session_id`")) << twice.error().text;
}
