#include "core/ws/brand_origin.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/env/brand.hpp"

using corvane::ws::brand_for_origin;

namespace {

std::string domain(std::string_view id) { return std::string(corvane::env::brand_web_domain(id).value()); }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(BrandForOrigin, Table) {
  const std::string q = domain("quillory");
  const std::string t = domain("tavrin");
  const std::string s = domain("quessel");
  const std::string o = domain("ombrak");
  struct Case {
    std::string origin;
    std::optional<std::string> brand;
  };
  const Case cases[] = {
      {"https://" + q, "quillory"},
      {"https://" + t, "tavrin"},
      {"https://" + s, "quessel"},
      {"https://" + o, "ombrak"},
      {"https://" + t + "/path/x", "tavrin"},
      {"https://" + t + ":8443", "tavrin"},
      {"https://" + t + "?q=1", "tavrin"},
      {"https://" + t + "#frag", "tavrin"},
      {"https://app." + t, "tavrin"},
      {"https://a.b.c." + s + "/x", "quessel"},
      {"https://x" + t, std::nullopt},  // letters glued to the domain
      {"https://" + t + ".evil.test", std::nullopt},
      {"HTTPS://APP." + upper(o), "ombrak"},
      {t + "/some/path", "tavrin"},  // no scheme
      {"app." + q, "quillory"},
      {"http://" + q, "quillory"},
      {"wss://" + q, "quillory"},
      {"https://" + q + "://other.test", "quillory"},
      {"x://y://" + t, std::nullopt},  // only the part between the first two "://" counts
      {"", std::nullopt},
      {"://", std::nullopt},
      {"https:///" + t, std::nullopt},  // empty host
      {"https://:443", std::nullopt},
      {"https://." + t, "tavrin"},  // empty label before the dot still ends with "." + domain
      {"https://localhost", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(brand_for_origin(c.origin), c.brand) << c.origin;
  }
}

}  // namespace
