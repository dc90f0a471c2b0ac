// The backend URL rule shared by pair completion and `hub.cloud_bind`, and the rule that keeps the
// cloud section's coordinates with the bindings that rely on them.
#include "core/ws/backend_url.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/env/brand.hpp"

using namespace corvane;
using namespace corvane::ws;

namespace {

// Tables of URLs, keys and binding rosters are run through the backend address rules, and the
// returned text, refusal reason or verdict is compared with the expected one. The URL tests call
// normalize_backend_url, which accepts brand domains, the local machine and whatever extra domains
// the caller passes. The key test goes through check_backend_coordinates, which applies the same
// URL rule and then judges the key. The last test builds a cloud section and a roster in memory,
// reduces the roster with backend_users and asks backend_coordinates_taken whether a write would
// displace another user. Tests share only this constant, so their order does not matter.
const std::vector<std::string> kHostedService = {"supabase.co"};

// Folds the result into an optional so one EXPECT_EQ can cover both the accepted text and a
// refusal. The refusal reason is lost on the way, so tests that need it call normalize_backend_url
// themselves.
std::optional<std::string> accepted(const std::string& url, const std::vector<std::string>& extra = kHostedService) {
  const auto result = normalize_backend_url(url, extra);
  return result ? std::optional<std::string>(*result) : std::nullopt;
}

// Reads the domain from the brand table, so the cases follow a change there. front() needs a
// non-empty list: pass only the id of a brand that has at least one backend domain.
std::string brand_domain(std::string_view id) { return std::string(env::brand_backend_domains(id).front()); }

TEST(BackendUrl, Form) {
  struct Case {
    std::string url;
    // nullopt stands for a refusal of either kind; the next test tells the two kinds apart.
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
      {"http://abc.supabase.co", std::nullopt},  // plain http off this machine
      {"http://127.0.0.2", std::nullopt},
      {"https://user@abc.supabase.co", std::nullopt},  // user info
      {"https://user:pw@abc.supabase.co", std::nullopt},
      {"https://abc.supabase.co?x=1", std::nullopt},
      {"https://abc.supabase.co/#frag", std::nullopt},
      {"https://abc .supabase.co", std::nullopt},
      {"https://abc.supabase.co/a b", std::nullopt},
      {"https://abc.supabase.co/\x01", std::nullopt},
      {"https://abc.supabase.co/a\xc2\x85"
       "b",
       std::nullopt},  // NEL is white space
      {"https://abc.supabase.co/a\xc2\x80"
       "b",
       std::nullopt},  // a C1 control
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
    // The rows share one assertion line, so the trace is what names the failing URL.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(accepted(c.url), c.expected);
  }
}

// A hostile page names a host of its own, dressed up as one of the backend domains.
TEST(BackendUrl, HostMustBeInABackendDomain) {
  const std::string brand = brand_domain("quillory");
  // Form outranks host. A URL with user info in front of evil.net is kMalformed rather than
  // kForeign, and plain http to a genuine backend domain is kMalformed too.
  enum class Want { kOk, kMalformed, kForeign };
  struct Case {
    std::string url;
    Want want;
  };
  // A domain covers itself and names that end in it after a dot. So "db." plus the brand domain
  // passes, while "evil-" or "evil" glued to the front shares the ending without the dot and is
  // foreign. Domains of several brands pass in the same call, since the function is not told which
  // brand is asking.
  const Case cases[] = {
      {"https://" + brand, Want::kOk},
      {"https://db." + brand + "/rest", Want::kOk},
      {"HTTPS://DB." + brand, Want::kOk},
      {"https://db." + brand_domain("tavrin"), Want::kOk},
      {"https://db." + brand_domain("varnello"), Want::kOk},
      {"https://abc.supabase.co", Want::kOk},  // the extra domain of the configuration
      {"https://supabase.co", Want::kOk},
      {"https://collector.evil.example", Want::kForeign},
      {"https://evil-" + brand, Want::kForeign},
      {"https://evil" + brand, Want::kForeign},
      {"https://" + brand + ".evil.net", Want::kForeign},
      {"https://db." + brand + ".evil.net:443", Want::kForeign},
      {"https://evilsupabase.co", Want::kForeign},
      {"https://supabase.co.evil.net", Want::kForeign},
      {"https://localhost.evil.net", Want::kForeign},
      {"https://127.0.0.1.evil.net", Want::kForeign},
      {"https://" + brand + "@evil.net", Want::kMalformed},
      {"https://evil.net@db." + brand, Want::kMalformed},
      {"https://db." + brand + ":443@evil.net", Want::kMalformed},
      {"https://evil.net\\." + brand, Want::kMalformed},
      {"https://evil.net\\@db." + brand, Want::kMalformed},
      {"https://db." + brand + "\\.evil.net", Want::kMalformed},
      {"https://evil%2enet%2f." + brand, Want::kMalformed},
      {"https://db." + brand + ".", Want::kMalformed},
      {"http://db." + brand, Want::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto result = normalize_backend_url(c.url, kHostedService);
    switch (c.want) {
      // Success is enough here; the normalized text is checked by the Form test.
      case Want::kOk: EXPECT_TRUE(result); break;
      case Want::kMalformed:
        // ASSERT rather than EXPECT, because error() may be read only after a refusal.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), BackendUrlRefusal::kMalformed);
        break;
      case Want::kForeign:
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), BackendUrlRefusal::kForeignHost);
        break;
    }
  }
}

TEST(BackendUrl, ExtraDomainsOfTheConfiguration) {
  // Without the setting the hosted service is a host like any other.
  const auto bare = normalize_backend_url("https://abc.supabase.co", {});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), BackendUrlRefusal::kForeignHost);
  // The local machine is accepted with an empty list, so it does not depend on the setting.
  EXPECT_EQ(accepted("http://127.0.0.1:54321", {}), "http://127.0.0.1:54321");
  // Written loosely: trimmed, lower-cased, one leading dot dropped.
  EXPECT_EQ(accepted("https://abc.supabase.co", {" .Supabase.CO "}), "https://abc.supabase.co");
  // Entries that are not domain names with a dot widen nothing.
  for (const char* entry : {"co", "", ".", "*.evil.net", "evil.net/", "evil..net", "https://evil.net"}) {
    SCOPED_TRACE(entry);
    EXPECT_FALSE(accepted("https://x.evil.net", {std::string(entry)}));
    EXPECT_FALSE(accepted("https://x.co", {std::string(entry)}));
  }
}

TEST(BackendUrl, KeyMustHoldNoWhiteSpace) {
  // Outer white space is trimmed from both values before they are judged, and the trimmed forms
  // are what the result carries.
  const auto ok = check_backend_coordinates(" https://abc.supabase.co/ ", "  key.part-1  ", kHostedService);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->supabase_url, "https://abc.supabase.co");
  EXPECT_EQ(ok->supabase_anon_key, "key.part-1");
  EXPECT_FALSE(check_backend_coordinates("https://abc.supabase.co", "key part", kHostedService));
  // The three bytes are one UTF-8 character, so the check has to know white space beyond ASCII.
  EXPECT_FALSE(check_backend_coordinates("https://abc.supabase.co", "key\xe3\x80\x80part",
                                         kHostedService));  // ideographic space
  // Trimming leaves nothing, and an empty key is refused.
  EXPECT_FALSE(check_backend_coordinates("https://abc.supabase.co", "   ", kHostedService));
  EXPECT_FALSE(check_backend_coordinates("http://abc.supabase.co", "key", kHostedService));
  // The host refusal comes through with its reason intact, even though the key is fine.
  EXPECT_EQ(check_backend_coordinates("https://abc.supabase.co", "key", {}).error(), BackendUrlRefusal::kForeignHost);
}

// Whether a caller of origin B may write new coordinates over what the section holds.
TEST(BackendUrl, CoordinatesOtherBindingsRelyOn) {
  const std::string site_a = "https://app.site-a.example";
  const std::string site_b = "https://app.site-b.example";
  // Without credentials the entry has an origin and a row id but no token hash. Such a shell does
  // not count as relying on the coordinates, as the "another site's shell" row shows.
  auto entry = [](const std::string& origin, bool credentials) {
    BindingEntry e;
    e.origin = origin;
    e.hub_row_id = "row-" + origin;
    if (credentials) e.device_token_hash = std::string(64, 'd');
    return e;
  };
  config::CloudSection held;
  held.supabase_url = "https://a.supabase.co";
  held.supabase_anon_key = "a-key";
  // Copied after the URL and key are set, so both sections hold the same coordinates. Only the
  // enabled flag and the organization id differ, and they decide whether a legacy slot counts: the
  // same slot of site A blocks the write with `legacy` but not with `held`.
  config::CloudSection legacy = held;
  legacy.enabled = true;
  legacy.organization_id = "org-a";
  const BackendCoordinates other{"https://b.supabase.co", "b-key"};
  const BackendCoordinates same{"https://a.supabase.co", "a-key"};
  // Only the key differs from what is held, which is still a change that would cut off the other
  // site.
  const BackendCoordinates new_key{"https://a.supabase.co", "b-key"};

  struct Case {
    std::string name;
    config::CloudSection cloud;
    std::vector<BindingEntry> entries;
    std::optional<LegacyAccessSlot> legacy_slot;
    // nullopt is a local program, which has no origin; a binding of any site then belongs to
    // someone else.
    std::optional<std::string> caller;
    BackendCoordinates wanted;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"empty section", config::CloudSection{}, {entry(site_a, true)}, std::nullopt, site_b, other, false},
      {"same coordinates", held, {entry(site_a, true)}, std::nullopt, site_b, same, false},
      {"another site's binding", held, {entry(site_a, true)}, std::nullopt, site_b, other, true},
      {"another site's binding, new key", held, {entry(site_a, true)}, std::nullopt, site_b, new_key, true},
      {"a local program over a site's binding", held, {entry(site_a, true)}, std::nullopt, std::nullopt, other, true},
      {"only the caller's bindings", held, {entry(site_b, true)}, std::nullopt, site_b, other, false},
      {"another site's shell", held, {entry(site_a, false)}, std::nullopt, site_b, other, false},
      {"legacy slot of another site", legacy, {}, LegacyAccessSlot{"h", site_a, std::nullopt}, site_b, other, true},
      {"legacy slot of another site, local program",
       legacy,
       {},
       LegacyAccessSlot{"h", site_a, std::nullopt},
       std::nullopt,
       other,
       true},
      {"legacy slot of the caller", legacy, {}, LegacyAccessSlot{"h", site_b, std::nullopt}, site_b, other, false},
      {"unclaimed legacy slot", legacy, {}, LegacyAccessSlot{"h", std::nullopt, std::nullopt}, site_b, other, false},
      {"legacy slot not in use", held, {}, LegacyAccessSlot{"h", site_a, std::nullopt}, site_b, other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingsFile roster;
    roster.entries = c.entries;
    roster.legacy_slot = c.legacy_slot;
    // The view points into the row's own string, which outlives the call because `cases` does.
    const std::optional<std::string_view> caller = c.caller ? std::optional<std::string_view>(*c.caller) : std::nullopt;
    // The caller is given only to backend_users and the section only to backend_coordinates_taken.
    // Leaving out the caller's own bindings therefore belongs to the first step, and comparing
    // held with wanted coordinates to the second.
    EXPECT_EQ(backend_coordinates_taken(c.cloud, backend_users(roster, caller), c.wanted), c.taken);
  }
}

}  // namespace
