// The backend URL rule shared by pair completion and `hub.cloud_bind`.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/ws/backend_url.hpp"

using namespace corvane::ws;

namespace {

TEST(BackendUrl, Table) {
  struct Case {
    std::string url;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"https://abc.supabase.co", "https://abc.supabase.co"},
      {"https://abc.supabase.co/", "https://abc.supabase.co"},
      {"https://abc.supabase.co//", "https://abc.supabase.co"},
      {"  https://abc.supabase.co/  ", "https://abc.supabase.co"},
      {"HTTPS://ABC.Supabase.co:8443/rest/", "HTTPS://ABC.Supabase.co:8443/rest"},
      {"http://localhost:54321", "http://localhost:54321"},
      {"http://127.0.0.1:54321/", "http://127.0.0.1:54321"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"http://abc.supabase.co", std::nullopt},       // plain http off this machine
      {"http://127.0.0.2", std::nullopt},
      {"https://user@abc.supabase.co", std::nullopt},  // user info
      {"https://user:pw@abc.supabase.co", std::nullopt},
      {"https://abc.supabase.co?x=1", std::nullopt},
      {"https://abc.supabase.co/#frag", std::nullopt},
      {"https://abc .supabase.co", std::nullopt},
      {"https://abc.supabase.co/a b", std::nullopt},
      {"https://abc.supabase.co/\x01", std::nullopt},
      {"https://abc.supabase.co/a\xc2\x85" "b", std::nullopt},  // NEL is white space
      {"https://abc.supabase.co/a\xc2\x80" "b", std::nullopt},  // a C1 control
      {"https://abc.supabase.co:", std::nullopt},
      {"https://abc.supabase.co:80a", std::nullopt},
      {"https://abc.supabase.co:99999", std::nullopt},  // the URL parser refuses the port
      {"https://.abc.co", std::nullopt},
      {"https://abc.co.", std::nullopt},
      {"https://abc..co", std::nullopt},
      {"https://abc_x.co", std::nullopt},
      {"https://[::1]", std::nullopt},
      {"https://", std::nullopt},
      {"ftp://abc.supabase.co", std::nullopt},
      {"abc.supabase.co", std::nullopt},
      {"", std::nullopt},
      {"https://evil.example\\@abc.supabase.co", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(normalize_backend_url(c.url), c.expected);
  }
}

TEST(BackendUrl, KeyMustHoldNoWhiteSpace) {
  const auto ok = check_backend_coordinates(" https://abc.supabase.co/ ", "  key.part-1  ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->supabase_url, "https://abc.supabase.co");
  EXPECT_EQ(ok->supabase_anon_key, "key.part-1");
  EXPECT_FALSE(check_backend_coordinates("https://abc.supabase.co", "key part"));
  EXPECT_FALSE(check_backend_coordinates("https://abc.supabase.co", "key\xe3\x80\x80part"));  // ideographic space
  EXPECT_FALSE(check_backend_coordinates("https://abc.supabase.co", "   "));
  EXPECT_FALSE(check_backend_coordinates("http://abc.supabase.co", "key"));
}

}  // namespace
