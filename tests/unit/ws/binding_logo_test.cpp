/*
 * Exercises the brand-icon cache in a temporary folder, where a manifest maps hosts to icon files.
 * A lookup by origin or brand first needs an acceptable manifest.json and puts the embedded one in
 * place when there is none. It then compares the cached icon with its entry and restores it from
 * the embedded copy if that matches. Where neither fits, the age of the pack.miss marker decides
 * between fetch_needed and recently_missing. The remaining tests cover content sniffing, data
 * URLs, host extraction, download claims and file times.
 */
#include "core/ws/binding_logo.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/hash.hpp"
#include "core/env/brand.hpp"
#include "core/records/icon_manifest.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/tcp_printer.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/ws/binding_logo_helpers.hpp"

namespace corvane::ws {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Kind = LogoLookup::Kind;
using namespace std::chrono_literals;

using testing::real_now;

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The domain is dereferenced unchecked, so the brand must be one that env::brand_web_domain knows.
// An empty label gives the bare domain.
std::string host_of(std::string_view brand, std::string_view label = "") {
  const std::string domain(*env::brand_web_domain(brand));
  return label.empty() ? domain : std::string(label) + "." + domain;
}

// Members are initialised in declaration order, so tmp has to stay ahead of folder, whose
// initialiser calls tmp.path(). Tests that plant files by hand create the folder first.
class BindingLogo : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path folder = binding_logos_dir(tmp.path() / "config");
};

TEST_F(BindingLogo, BuiltInManifestDescribesTheEmbeddedIcons) {
  const std::string_view text = builtin_icon_manifest();
  const auto manifest = records::accept_pack_manifest(text);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, 1u);
  ASSERT_EQ(manifest->icons.size(), 14u);

  std::map<std::string, int> hosts_per_brand;
  for (const auto& [host, entry] : manifest->icons) {
    SCOPED_TRACE(host);
    ++hosts_per_brand[entry.brand];
    EXPECT_EQ(entry.file, entry.brand + ".png");
    // The dot in the suffix matters: it admits a subdomain but not a longer name that merely ends
    // in the brand's domain.
    EXPECT_TRUE(host == host_of(entry.brand) || host.ends_with("." + host_of(entry.brand)));
    const auto icon = builtin_brand_icon(entry.file);
    ASSERT_TRUE(icon);
    EXPECT_GE(icon->size(), 64u);
    // A lookup restores an embedded icon only when it matches the manifest entry, so a wrong size
    // or digest here would leave the brand without its built-in logo.
    EXPECT_EQ(icon->size(), entry.bytes);
    EXPECT_EQ(sha256_hex(*icon), entry.sha256);
    EXPECT_EQ(sniff_image_type(*icon), (ImageType{"png", "image/png"}));
  }
  EXPECT_EQ(hosts_per_brand,
            (std::map<std::string, int>{{"quillory", 9}, {"tavrin", 2}, {"ombrak", 2}, {"quessel", 1}}));

  // CRLF line ends only, two-space indentation, the pack's name and date.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The i > 0 test comes first so that a leading line feed fails the check instead of reading
    // before the start of the text.
    if (text[i] == '\n') ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
  }
  EXPECT_TRUE(
      text.starts_with("{\r\n  \"version\": 1,\r\n  \"pack\": \"hub-brand-icons\",\r\n"
                       "  \"updated\": \"2026-11-21\",\r\n  \"icons\": {\r\n    \""));
  EXPECT_FALSE(builtin_brand_icon("quillory.PNG"));
  EXPECT_FALSE(builtin_brand_icon("varnello.png"));
}

TEST_F(BindingLogo, ColdStartRestoresBuiltInDataAndAFailedSyncLeavesTheMarker) {
  const auto now = real_now();
  const auto found = binding_logo_for_origin("https://" + host_of("quillory", "app"), folder, now);
  ASSERT_EQ(found.kind, Kind::ready) << to_string(found.kind);
  EXPECT_EQ(found.path, folder / "quillory.png");
  EXPECT_FALSE(found.refresh);  // the manifest was just written
  EXPECT_EQ(read_file(folder / "manifest.json"), builtin_icon_manifest());
  EXPECT_EQ(read_file(folder / "quillory.png"), *builtin_brand_icon("quillory.png"));
  EXPECT_FALSE(std::filesystem::exists(folder / "tavrin.png"));  // icons are restored on demand
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A loopback port bound by the test but not listening: connecting is refused.
  corvane::testing::RefusingPort refusing;
  // Declared after the port, so it is destroyed first and the port keeps refusing for as long as
  // the runtime exists.
  runtime::TaskRuntime rt;
  IconPackSource unreachable;
  unreachable.host = "127.0.0.1:" + std::to_string(refusing.port());
  const bool allowed_before = logo_fetch_allowed();
  start_brand_icon_pack_sync(rt, folder, unreachable);  // detached: returns at once
  // The marker comes after the task's claim on "pack", which it holds until it has ended.
  auto ended = [&] { return std::filesystem::exists(folder / "pack.miss") && claim_logo_download("pack"); };
  // Waits about 3000 x 10 ms = 30 s at most. The marker is tested before the claim, so the poll
  // does not take "pack" ahead of the sync task, and a successful claim is released with its
  // temporary.
  for (int i = 0; i < 3000 && !ended(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(folder / "pack.miss"));
  EXPECT_EQ(read_file(folder / "pack.miss"), "");
  EXPECT_TRUE(icon_pack_miss_is_fresh(folder, real_now()));
  EXPECT_EQ(logo_fetch_allowed(), allowed_before);
  // The cache keeps working after the failure.
  EXPECT_EQ(resolve_binding_logo(folder, "quillory", real_now()).kind, Kind::ready);
}

TEST_F(BindingLogo, MarkerFreshnessAndManifestStalenessFollowFileTimes) {
  const WallTime t{std::chrono::seconds{1'800'000'000}};
  // Neither file yet.
  EXPECT_FALSE(icon_pack_miss_is_fresh(folder, t));
  // Absent files answer in opposite ways: no marker means no recent failure, while no manifest
  // counts as stale.
  EXPECT_TRUE(icon_manifest_is_stale(folder, t));

  std::filesystem::create_directories(folder);
  write_file(folder / "pack.miss", "");
  write_file(folder / "manifest.json", "{}");
  testing::set_mtime(folder / "pack.miss", t);
  testing::set_mtime(folder / "manifest.json", t);

  struct Case {
    std::chrono::nanoseconds age;
    bool miss_fresh;
    bool manifest_stale;
  };
  // Both limits are one day, but the exact day differs: the marker is fresh below 86400 s and the
  // manifest is stale above it, so at 86400 s neither holds. Negative ages stand for files dated
  // in the future, which count as new.
  for (const auto& c : {Case{0s, true, false}, Case{86399s, true, false}, Case{86399s + 999999999ns, true, false},
                        Case{86400s, false, false}, Case{86400s + 1ns, false, true}, Case{86401s, false, true},
                        Case{-10s, true, false}, Case{-100000s, true, false}}) {
    SCOPED_TRACE(c.age.count());
    EXPECT_EQ(icon_pack_miss_is_fresh(folder, t + c.age), c.miss_fresh);
    EXPECT_EQ(icon_manifest_is_stale(folder, t + c.age), c.manifest_stale);
  }

  // A stale manifest asks for a refresh with a ready icon.
  std::filesystem::remove(folder / "manifest.json");
  // The lookup writes the built-in manifest back with a current time, so it has to run before the
  // file is aged in the next step.
  ASSERT_EQ(resolve_binding_logo(folder, "ombrak", real_now()).kind, Kind::ready);
  testing::set_mtime(folder / "manifest.json", real_now() - 86401s);
  const auto stale = resolve_binding_logo(folder, "ombrak", real_now());
  EXPECT_EQ(stale.kind, Kind::ready);
  EXPECT_TRUE(stale.refresh);
}

TEST_F(BindingLogo, LookupsByOriginAndByBrand) {
  const auto now = real_now();
  struct Case {
    std::string origin;  // empty: skip the origin lookup
    std::string brand;   // looked up when the origin gives unknown_host (or with no origin)
    Kind kind;
    std::string file;  // of a ready answer
  };
  // unknown_host means a usable name without an entry, no_source that there was nothing to look
  // up, such as a blank brand. In the quessel row the blanks, port, path and query must drop out
  // and the case must not matter.
  const Case cases[] = {
      {"https://" + host_of("ombrak"), "", Kind::ready, "ombrak.png"},
      {"  HTTPS://" + ascii_upper(host_of("quessel")) + ":8443/pack/desk?x=1  ", "", Kind::ready, "quessel.png"},
      {"https://nowhere.test", "tavrin", Kind::ready, "tavrin.png"},
      {"https://nowhere.test", "TaVrIn", Kind::ready, "tavrin.png"},
      {"https://nowhere.test", "varnello", Kind::unknown_host, ""},
      {"not a url", "", Kind::no_source, ""},
      {"", "", Kind::no_source, ""},
      {"file:///srv/page.html", "", Kind::no_source, ""},
      {"", "   ", Kind::no_source, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " / " + c.brand);
    LogoLookup got = binding_logo_for_origin(c.origin, folder, now);
    if (got.kind == Kind::unknown_host || c.origin.empty()) got = resolve_binding_logo(folder, c.brand, now);
    EXPECT_EQ(got.kind, c.kind) << to_string(got.kind);
    if (c.kind == Kind::ready) EXPECT_EQ(got.path, folder / c.file);
  }
}

TEST_F(BindingLogo, BrandLookupTakesTheSmallestHostAndKeysAreMatchedExactly) {
  std::filesystem::create_directories(folder);
  const std::string aa = testing::png_like(90, 'a');
  const std::string zz = testing::png_like(91, 'z');
  write_file(folder / "aa.png", aa);
  write_file(folder / "zz.png", zz);
  // Listed largest host first; the brand is compared ignoring case.
  write_file(folder / "manifest.json", testing::manifest_text({{"z.example", "tavrin", "zz.png", zz},
                                                               {"b.example", "Tavrin", "aa.png", aa},
                                                               {"APP.UPPER.TEST", "upper", "zz.png", zz}}));
  const auto now = real_now();
  const auto by_brand = resolve_binding_logo(folder, "TAVRIN", now);
  ASSERT_EQ(by_brand.kind, Kind::ready) << to_string(by_brand.kind);
  // Both tavrin entries match, and "b.example" sorts before "z.example", so its file wins although
  // it is listed second.
  EXPECT_EQ(by_brand.path, folder / "aa.png");
  EXPECT_EQ(binding_logo_for_origin("https://z.example", folder, now).path, folder / "zz.png");
  // A key in upper case is accepted but never found: looked-up hosts are lower-cased.
  EXPECT_EQ(binding_logo_for_origin("https://APP.UPPER.TEST", folder, now).kind, Kind::unknown_host);
  EXPECT_EQ(resolve_binding_logo(folder, "upper", now).kind, Kind::ready);
}

TEST_F(BindingLogo, ChangedCachedIconIsRestoredFromTheBuiltInCopyOrReportedMissing) {
  const std::string host = "https://" + host_of("tavrin");
  ASSERT_EQ(binding_logo_for_origin(host, folder, real_now()).kind, Kind::ready);
  const std::string builtin(*builtin_brand_icon("tavrin.png"));
  std::string changed = builtin;
  // XOR with a non-zero value always changes the byte. As the length stays the same, only the
  // content can reveal the damage.
  changed[changed.size() / 2] ^= 0x5a;  // right length, wrong content
  write_file(folder / "tavrin.png", changed);
  const auto restored = binding_logo_for_origin(host, folder, real_now());
  EXPECT_EQ(restored.kind, Kind::ready);
  EXPECT_EQ(read_file(folder / "tavrin.png"), builtin);

  // Entries the built-in copies do not match: a file of its own, and "tavrin.png" with other bytes.
  const std::string other = testing::png_like(120, 'o');
  // tavrin.png on disk still equals the embedded copy, but the entry now asks for these 200 bytes,
  // so neither satisfies it.
  const std::string newer_tavrin = testing::png_like(200, 't');
  write_file(folder / "manifest.json", testing::manifest_text({{"own.test", "ombrak", "own.png", other},
                                                               {"tav.test", "tavrin", "tavrin.png", newer_tavrin}}));
  std::string own_changed = other;
  own_changed[100] ^= 1;
  write_file(folder / "own.png", own_changed);
  for (const char* origin : {"https://own.test", "https://tav.test"}) {
    SCOPED_TRACE(origin);
    // The previous origin leaves a marker behind, which would affect the first answer here.
    // Removing an absent file just returns false.
    std::filesystem::remove(folder / "pack.miss");
    EXPECT_EQ(binding_logo_for_origin(origin, folder, real_now()).kind, Kind::fetch_needed);
    write_file(folder / "pack.miss", "");
    EXPECT_EQ(binding_logo_for_origin(origin, folder, real_now()).kind, Kind::recently_missing);
    testing::set_mtime(folder / "pack.miss", real_now() - 86400s);
    EXPECT_EQ(binding_logo_for_origin(origin, folder, real_now()).kind, Kind::fetch_needed);
  }
  EXPECT_EQ(read_file(folder / "own.png"), own_changed);
  EXPECT_EQ(read_file(folder / "tavrin.png"), builtin);  // never replaced by a copy that does not match
}

TEST_F(BindingLogo, RejectedCachedManifestIsReplacedByTheBuiltInOne) {
  std::filesystem::create_directories(folder);
  const std::string icon = testing::png_like(64, 'v');
  // Changes one field of an otherwise accepted manifest, so a rejection can come only from that
  // field.
  auto with = [&](const std::string& key, const nlohmann::json& value) {
    auto doc = nlohmann::json::parse(testing::manifest_text({{"a.test", "tavrin", "a.png", icon}}));
    doc["icons"]["a.test"][key] = value;
    return doc.dump();
  };
  auto version_2 = nlohmann::json::parse(testing::manifest_text({{"a.test", "tavrin", "a.png", icon}}));
  version_2["version"] = 2;
  // Several values lie just outside a limit: 63 bytes where 64 are accepted, 1048577 as one byte
  // over 1 MiB, and a digest one digit short. The two quillory.png entries clash because they give
  // one file name different contents.
  const std::string texts[] = {
      version_2.dump(),
      with("file", "a..png"),
      with("file", "a.PNG"),
      with("sha256", sha256_hex(icon).substr(1)),
      with("sha256", ascii_upper(sha256_hex(icon))),
      with("bytes", 63),
      with("bytes", 1048577),
      testing::manifest_text({{"a.test", "quillory", "quillory.png", icon},
                              {"b.test", "quillory", "quillory.png", testing::png_like(65, 'v')}}),
      "not json",
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    write_file(folder / "manifest.json", text);
    // The built-in manifest has no a.test, so unknown_host shows that the replacement is already
    // used for this same lookup.
    EXPECT_EQ(binding_logo_for_origin("https://a.test", folder, real_now()).kind, Kind::unknown_host);
    EXPECT_EQ(read_file(folder / "manifest.json"), builtin_icon_manifest());
  }
  // An accepted one stays as it is.
  const std::string good = testing::manifest_text({{"a.test", "tavrin", "a.png", icon}});
  write_file(folder / "manifest.json", good);
  // a.png is neither on disk nor embedded and there is no marker, so the accepted entry leads to a
  // download.
  EXPECT_EQ(binding_logo_for_origin("https://a.test", folder, real_now()).kind, Kind::fetch_needed);
  EXPECT_EQ(read_file(folder / "manifest.json"), good);
}

TEST(BindingLogoSniff, ImageTypesByContent) {
  using std::string_literals::operator""s;
  struct Case {
    std::string bytes;
    std::optional<ImageType> type;
  };
  const std::string svg_lead = "\xEF\xBB\xBF\xEF\xBB\xBF\r\n\n  \t<?xml version=\"1.0\"?>\n<SVG xmlns=\"x\">";
  // 5 + 506 = 511 bytes come before the three-byte character, so the first 512 bytes end after its
  // first byte. That incomplete UTF-8 is refused in spite of the svg tag.
  const std::string cut = "<svg>" + std::string(506, ' ') + "\xE2\x82\xAC";  // U+20AC over bytes 511-513
  // The s suffix keeps embedded NUL bytes; without it the ico rows would become empty strings.
  // Rows one byte short of a signature check that a partial one is not enough.
  const Case cases[] = {
      {"\x89PNG"s, ImageType{"png", "image/png"}},
      {"\x89PN"s, std::nullopt},
      {"\0\0\1\0"s, ImageType{"ico", "image/x-icon"}},
      {"\0\0\2\0xx"s, ImageType{"ico", "image/x-icon"}},
      {"\0\0\3\0"s, std::nullopt},
      {"\xFF\xD8\xFF"s, ImageType{"jpg", "image/jpeg"}},
      {"\xFF\xD8\xFF\xE0"s, ImageType{"jpg", "image/jpeg"}},
      {"\xFF\xD8"s, std::nullopt},
      {"GIF89a"s, ImageType{"gif", "image/gif"}},
      {"RIFF\0\0\0\0WEBP"s, ImageType{"webp", "image/webp"}},
      {"RIFF\0\0\0\0WEB"s, std::nullopt},
      {"RIFF\0\0\0\0WAVE"s, std::nullopt},
      {svg_lead, ImageType{"svg", "image/svg+xml"}},
      {"<svg", ImageType{"svg", "image/svg+xml"}},
      {"<html><body><svg></svg>", ImageType{"svg", "image/svg+xml"}},
      {"x<svg>", std::nullopt},
      {"<html></html>", std::nullopt},
      {"\xEF\xBB\xBF   ", std::nullopt},
      {"<svg \xFF>", std::nullopt},
      {cut, std::nullopt},
      {std::string(512, ' ') + "<svg>", std::nullopt},  // the tag lies past the first 512 bytes
      {"", std::nullopt},
  };
  EXPECT_EQ(cut.size(), 514u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(sniff_image_type(c.bytes), c.type);
  }
}

TEST_F(BindingLogo, DataUrlsOfCachedFiles) {
  std::filesystem::create_directories(folder);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // 8 signature bytes and the values 0 to 55 give 64, the smallest size accepted below.
  for (int i = 0; i < 56; ++i) png.push_back(static_cast<char>(i));
  ASSERT_EQ(png.size(), 64u);
  write_file(folder / "64.png", png);
  write_file(folder / "63.png", png.substr(0, 63));
  write_file(folder / "text.png", std::string(100, 'x'));
  // The tag text with its byte order mark and line feed is 33 bytes; the 40 blanks lift it to 73,
  // past the 64-byte minimum.
  const std::string svg = "\xEF\xBB\xBF\n<SVG viewBox=\"0 0 1 1\"></SVG>" + std::string(40, ' ');
  write_file(folder / "logo.svg", svg);

  EXPECT_EQ(logo_data_url(folder / "64.png"),
            "data:image/png;base64,"
            "iVBORw0KGgoAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nw==");
  EXPECT_EQ(logo_data_url(folder / "63.png"), std::nullopt);
  EXPECT_EQ(logo_data_url(folder / "text.png"), std::nullopt);
  EXPECT_EQ(logo_data_url(folder / "absent.png"), std::nullopt);
  EXPECT_EQ(logo_data_url(folder), std::nullopt);
  const auto svg_url = logo_data_url(folder / "logo.svg");
  ASSERT_TRUE(svg_url);
  // The prefix decodes to the byte order mark, a line feed and the upper-case tag, so the file's
  // bytes are encoded without being normalised first.
  EXPECT_TRUE(svg_url->starts_with("data:image/svg+xml;base64,77u/CjxTVkc")) << *svg_url;
}

TEST(BindingLogoOrigin, HostOfAnOriginText) {
  struct Case {
    std::string origin;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://app.quillory.example", "app.quillory.example"},
      {" \t HTTPS://App.Tavrin.EXAMPLE:8443/desk/pack?x=1#y \n", "app.tavrin.example"},
      {"http://127.0.0.1:5173", "127.0.0.1"},
      {"chrome-extension://abcdef", "abcdef"},
      {"https://user:pw@host.test", "host.test"},
      {"app.quillory.example", std::nullopt},  // no scheme: not a URL
      {"not a url", std::nullopt},
      {"file:///tmp/page.html", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(origin_host(c.origin), c.host);
  }
}

TEST(BindingLogoClaims, AKeyIsClaimedOnceUntilReleased) {
  auto first = claim_logo_download("claim-test");
  ASSERT_TRUE(first);
  EXPECT_FALSE(claim_logo_download("claim-test"));
  auto other = claim_logo_download("claim-test-2");
  EXPECT_TRUE(other);
  {
    // Ownership passes to moved, whose destructor frees the key at the end of this block; the last
    // check relies on that.
    auto moved = std::move(*first);
    first.reset();  // the moved-from claim releases nothing
    EXPECT_FALSE(claim_logo_download("claim-test"));
  }
  EXPECT_TRUE(claim_logo_download("claim-test"));
}

TEST_F(BindingLogo, TouchRenewsAnExistingFileOnly) {
  std::filesystem::create_directories(folder);
  write_file(folder / "manifest.json", "bytes");
  // 100000 s is past the 86400 s limit, so the file is stale beforehand and only the touch can
  // explain the change.
  testing::set_mtime(folder / "manifest.json", real_now() - 100000s);
  ASSERT_TRUE(icon_manifest_is_stale(folder, real_now()));
  ASSERT_TRUE(touch_file(folder / "manifest.json"));
  EXPECT_FALSE(icon_manifest_is_stale(folder, real_now()));
  EXPECT_EQ(read_file(folder / "manifest.json"), "bytes");
  // A missing file is reported as a failure and is not created, so a touch cannot leave an empty
  // manifest behind.
  EXPECT_FALSE(touch_file(folder / "absent"));
  EXPECT_FALSE(std::filesystem::exists(folder / "absent"));
}
}  // namespace
}  // namespace corvane::ws
