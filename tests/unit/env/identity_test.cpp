#include "core/env/identity.hpp"

#include <climits>
#include <set>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/instant.hpp"
#include "core/env/brand.hpp"
#include "tests/support/test_support.hpp"

using corvane::testing::ScopedEnv;
using namespace corvane::env;

namespace {

// A brand's configured web domain, so the cases hold for any build settings.
std::string d(std::string_view id) { return std::string(*brand_web_domain(id)); }

std::optional<std::string> none() { return std::nullopt; }

}  // namespace

TEST(WsPort, FromTheEnvironment) {
  struct Case {
    const char* value;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {nullptr, 18443},  {"", 18443},   {" 9000", 18443},  {"9000 ", 18443}, {"+9000", 9000},
      {"++9000", 18443}, {"+", 18443},  {"0", 18443},      {"65535", 65535}, {"65536", 18443},
      {"9a", 18443},     {"-1", 18443}, {"0009000", 9000}, {"1", 1},         {"99999999999999999999", 18443},
      {"90\xff", 18443},
  };
  for (const auto& c : cases) {
    ScopedEnv env("CORVANE_WS_PORT", c.value);
    EXPECT_EQ(ws_port(), c.port) << (c.value ? c.value : "(unset)");
  }
}

TEST(HostName, FromTheEnvironmentThenTheKernel) {
  char buffer[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(buffer, sizeof buffer - 1), 0);
  const std::string kernel = buffer[0] != '\0' ? buffer : "hub";
  struct Case {
    const char* computer;
    const char* host;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"DESK-1", "desk-2", "DESK-1"},
      {nullptr, "desk-2", "desk-2"},
      {"", "desk-2", ""},
      {nullptr, "", ""},
      {" padded ", nullptr, " padded "},
      {"bad\xff", "desk-2", "desk-2"},
      {nullptr, nullptr, kernel},
      {"bad\xff", "bad\xfe", kernel},
  };
  for (const auto& c : cases) {
    ScopedEnv computer("COMPUTERNAME", c.computer);
    ScopedEnv host("HOSTNAME", c.host);
    EXPECT_EQ(host_name(), c.expected) << (c.computer ? c.computer : "(unset)") << " / "
                                       << (c.host ? c.host : "(unset)");
  }
}

TEST(PairingCode, SixDigitsFromTwoToNine) {
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string code = generate_pairing_code();
    ASSERT_EQ(code.size(), 6u) << code;
    for (char c : code) {
      ASSERT_GE(c, '2') << code;
      ASSERT_LE(c, '9') << code;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(ApiBase, Normalize) {
  const std::string q = d("quillory");
  const std::string t = d("tavrin");
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      // Case, port, path and query kept; outer blanks (Unicode too) and trailing "/" removed.
      {"  HTTPS://API.WMS." + t + "/V1/Hub/ \t", "HTTPS://API.WMS." + t + "/V1/Hub"},
      {"\xe3\x80\x80https://wms." + q + "///\xc2\xa0", "https://wms." + q},
      {"https://" + q + ":8443/api?x=1&y=2", "https://" + q + ":8443/api?x=1&y=2"},
      {"https://wms." + d("varnello") + "/api", "https://wms." + d("varnello") + "/api"},
      {"https://" + d("ombrak"), "https://" + d("ombrak")},
      {"http://wms." + q, none()},
      {"http://localhost:8787/api/", "http://localhost:8787/api"},
      {"https://127.0.0.1", "https://127.0.0.1"},
      {"HTTP://LOCALHOST", "HTTP://LOCALHOST"},
      {"ftp://localhost", none()},
      {"ws://localhost:8080", none()},
      {"https://evil" + q, none()},
      {"https://" + q + ".evil.example", none()},
      {"https://", none()},
      {"https:///api", none()},
      {"https://evil.example\\" + q, none()},
      {"https://evil.example\\." + q, none()},
      {"wms." + q + "/api", none()},
      {"///", none()},
      {"   ", none()},
      {"", none()},
      // User info: the HTTP client would talk to the host after "@".
      {"https://app." + q + ":x@evil.example/", none()},
      {"https://app." + q + "@evil.example", none()},
      {"https://user:pass@app." + q, none()},
      {"https://user@localhost", none()},
      {"http://localhost:notaport", none()},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_api_base(c.input), c.expected) << c.input;
}

TEST(ApiBase, MatchesBrand) {
  const std::string q = d("quillory");
  struct Case {
    std::optional<std::string_view> brand;
    std::string api_base;
    bool expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "anything at all", true},
      {"", "https://evil.example", true},
      {" \t", "https://evil.example", true},
      {"acme", "https://evil.example", true},
      {"tavrin", "https://wms." + q, true},
      {"tavrin", "https://" + q + "/api", true},
      {"tavrin", "https://wms." + d("ombrak"), false},
      {"tavrin", "https://wms." + d("tavrin") + ":8443/api", true},
      {" Tavrin ", "https://WMS." + d("tavrin"), true},
      {"ombrak", "https://wms." + d("ombrak"), true},
      {"varnello", "https://api." + d("varnello"), true},
      {"varnello", "https://api." + d("tavrin"), false},
      {"tavrin", "http://localhost:8787", true},
      {"tavrin", "http://127.0.0.1/api", true},
      {"tavrin", d("tavrin") + "/api", true},
      {"tavrin", "evil.example/" + d("tavrin"), false},
      {"tavrin", "https://evil" + d("tavrin"), false},
      {"tavrin", "https://evil.example/x://" + d("tavrin"), false},
      {"tavrin", "https://" + d("tavrin") + "://evil.example", true},
      {"tavrin", "https://evil.example\\" + d("tavrin"), false},
      {"tavrin", "", false},
      {"tavrin", "https://", false},
      // User info never matches, whatever the brand.
      {"tavrin", "https://app." + d("tavrin") + ":x@evil.example/", false},
      {"tavrin", "https://app." + q + "@evil.example", false},
      {std::nullopt, "https://app." + q + ":x@evil.example/", false},
      {"acme", "https://user@" + q, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_base_matches_brand(c.brand, c.api_base), c.expected)
        << (c.brand ? std::string(*c.brand) : "(none)") << " / " << c.api_base;
  }
}

TEST(ApiBase, WebAppBase) {
  const std::string s = d("quessel");
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"https://wms." + s + "/api/v1", "https://app." + s + "/api/v1"},
      {"https://WMS." + s + ":8443/x?y=1", "https://app." + s + ":8443/x?y=1"},
      {"https://" + s + "/p/", "https://app." + s + "/p"},
      {"https://app." + s + "/", "https://app." + s},
      {"https://a.b." + s, none()},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"http://localhost", "http://localhost"},
      {"http://wms." + s, none()},
      {"https://app." + s + ":x@evil.example/", none()},
      {"not a url", none()},
  };
  for (const auto& c : cases) EXPECT_EQ(web_app_base_for_api_base(c.input), c.expected) << c.input;
}
