#include "core/net/url.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::net {
namespace {

TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("a b/c?"), "a%20b%2Fc%3F");
  EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(percent_encode(""), "");
  // Nothing that could end a filter value or add a parameter survives.
  EXPECT_EQ(percent_encode("x&binding_state=eq.revoked,%+#"), "x%26binding_state%3Deq.revoked%2C%25%2B%23");
  EXPECT_EQ(percent_encode("0b6f1c2e-5a1d-4c1e-9f00-1234567890ab"), "0b6f1c2e-5a1d-4c1e-9f00-1234567890ab");
}

TEST(ParseUrl, PartsAsTheParserReadsThem) {
  const auto full = parse_url("https://Station:Pa%20ss@Shop.Example.com:8443/x?y#z");
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->scheme, "https");
  EXPECT_EQ(full->user, "Station");
  EXPECT_EQ(full->password, "Pa%20ss");
  EXPECT_EQ(full->host, "Shop.Example.com");
  EXPECT_TRUE(full->has_userinfo());
  EXPECT_EQ(full->credential_texts, (std::vector<std::string>{"Station", "Station", "Pa%20ss", "Pa ss"}));

  const auto user_only = parse_url("http://someone@h.test/");
  ASSERT_TRUE(user_only);
  EXPECT_EQ(user_only->user, "someone");
  EXPECT_EQ(user_only->password, std::nullopt);
  EXPECT_TRUE(user_only->has_userinfo());

  const auto plain = parse_url("http://[::1]:5173");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "[::1]");
  EXPECT_FALSE(plain->has_userinfo());
  EXPECT_TRUE(plain->credential_texts.empty());
}

TEST(ParseUrl, OptionsWidenWhatIsTaken) {
  struct Case {
    const char* url;
    UrlParseOptions options;
    std::optional<std::string> host;  // none: refused
  };
  const Case cases[] = {
      {"app://local.test/x", {}, std::nullopt},
      {"app://local.test/x", {.any_scheme = true}, "local.test"},
      {"https://h.test/a b", {}, std::nullopt},
      {"https://h.test/a b", {.allow_space = true}, "h.test"},
      {"shop.example.com", {.any_scheme = true, .allow_space = true}, std::nullopt},  // no scheme is guessed
      {"http://[::1/", {.any_scheme = true}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_url(c.url, c.options);
    if (!c.host) {
      ASSERT_FALSE(parsed);
      EXPECT_FALSE(parsed.error().text.empty());
      EXPECT_FALSE(parsed.error().out_of_memory);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().text;
      EXPECT_EQ(parsed->host, c.host);
    }
  }
}

TEST(RedactRelayToken, HidesEveryTokenValue) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"wss://relay.example/relay?token=abc", "wss://relay.example/relay?token=***"},
      {"ws://h/relay?token=a%20b&x=1#f token=q", "ws://h/relay?token=***&x=1#f token=***"},
      {"failed: \"wss://h/relay?token=s3cret\" refused", "failed: \"wss://h/relay?token=***\" refused"},
      {"token=", "token="},
      {"no credential here", "no credential here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_relay_token(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvane::net
