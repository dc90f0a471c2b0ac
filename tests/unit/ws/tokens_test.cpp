/*
 * Checks how tokens are generated, hashed and compared, and when a pairing code is accepted. The
 * digest test uses fixed texts so the result can be compared with literals; the matching test
 * sends a fresh token through hash_token and then through the comparison. Pairing codes are judged
 * against a hub section filled in by hand and an instant passed as an argument, so expiry is
 * tested without waiting.
 */
#include "core/ws/tokens.hpp"

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::ws;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSalt = "0123456789abcdef0123456789abcdef";

TEST(Tokens, DigestIsSha256OfSaltThenTokenInLowerHex) {
  EXPECT_EQ(hash_token(kSalt, "tok"), "7fd89b2495fa9c83a3f610425936601165a8d875cf669c08fe4099a7aaa6e654");
  // Token first is another text, hence another digest.
  EXPECT_EQ(hash_token("tok", kSalt), "c6529440fe271b2e98b03ff8dc207a2e915d6962dd021406d568c34db45cf65d");
}

TEST(Tokens, MatchOnlyAgainstTheSaltedDigest) {
  const std::string token = generate_local_token();
  const std::string digest = hash_token(kSalt, token);
  EXPECT_TRUE(token_matches_for_tests(kSalt, token, digest));
  EXPECT_FALSE(token_matches_for_tests(kSalt, token, token));  // the token itself is no verifier
  EXPECT_FALSE(token_matches_for_tests("ffffffffffffffffffffffffffffffff", token, digest));  // another salt
  // 63 of the 64 digits: a matching prefix must not pass for the whole digest.
  EXPECT_FALSE(token_matches_for_tests(kSalt, token, digest.substr(0, 63)));
  EXPECT_FALSE(token_matches_for_tests(kSalt, token, ""));
}

TEST(Tokens, LocalTokensAre64LowerHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string token = generate_local_token();
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    seen.insert(token);
  }
  // The set drops duplicates, so one repeated token would leave it at 49.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Tokens, PairingCodeAcceptance) {
  const WallTime now{std::chrono::seconds{1'700'000'000}};
  config::HubSection hub;
  hub.pairing_code = "234567";
  hub.pairing_code_prev = "987654";
  hub.pairing_code_prev_expires_at = now + 10s;

  struct Case {
    std::string code;
    WallTime at;
    bool accepted;
  };
  // Codes are compared whole and untrimmed: a digit missing, a digit added or a space at either
  // end is a refusal. The previous code passes up to one nanosecond before its expiry.
  const Case cases[] = {
      {"234567", now, true},        {"987654", now, true},  {"987654", now + 10s - 1ns, true},
      {"987654", now + 10s, false},  // from the expiry instant on
      {"987654", now + 11s, false}, {"23456", now, false},  {"2345678", now, false},
      {"234560", now, false},       {"134567", now, false}, {" 234567", now, false},
      {"234567 ", now, false},      {"", now, false},       {"555555", now, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pairing_code_accepted(hub, c.code, c.at), c.accepted) << "'" << c.code << "'";
  }
}

TEST(Tokens, PreviousCodeNeedsBothTextAndExpiry) {
  const WallTime now{std::chrono::seconds{1'700'000'000}};
  config::HubSection hub;
  hub.pairing_code = "234567";
  hub.pairing_code_prev = "987654";
  // A previous code without an expiry is refused, not taken as valid without end.
  EXPECT_FALSE(pairing_code_accepted(hub, "987654", now));  // no expiry
  hub.pairing_code_prev = "";
  hub.pairing_code_prev_expires_at = now + 1h;
  EXPECT_FALSE(pairing_code_accepted(hub, "", now));
  // The previous code's expiry is still an hour ahead, so both stored codes equal the empty input
  // here and must be refused nonetheless.
  hub.pairing_code = "";
  EXPECT_FALSE(pairing_code_accepted(hub, "", now));  // an empty code never passes
}

}  // namespace
