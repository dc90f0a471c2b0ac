/*
 * Checks which icon manifests are accepted, how a page address leads to an entry, and how icon
 * bytes are compared with that entry. The helpers build manifests around one small fake icon,
 * whose size and digest are computed and so agree with each other. Most cases go through
 * accept_pack_manifest, which gives no reason for a refusal; read_pack_manifest is used where the
 * error text matters. JSON text is put together by hand wherever a key has to appear twice, since
 * a json object can't hold that.
 */
#include "core/records/icon_manifest.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/hash.hpp"

using namespace corvane::records;
using nlohmann::json;

namespace {

// Eight signature bytes and 92 filler bytes. It must stay above kDigest, which is computed from it
// during start-up in the order of definition.
const std::string kIcon = "\x89PNG\r\n\x1a\n" + std::string(92, 'i');  // 100 bytes
const std::string kDigest = corvane::sha256_hex(kIcon);

// Entries made with the default name describe the same file with the same size and digest, so
// several hosts can share it without contradiction.
json icon_entry(const std::string& file = "quillory.png") {
  return {{"brand", "quillory"}, {"file", file}, {"sha256", kDigest}, {"bytes", kIcon.size()}};
}

json manifest_with(const json& icons) {
  return {{"version", 1}, {"pack", "hub-brand-icons"}, {"updated", "2026-11-21"}, {"icons", icons}};
}

bool accepted(const std::string& text) { return accept_pack_manifest(text).has_value(); }
bool accepted(const json& manifest) { return accepted(manifest.dump()); }

}  // namespace

TEST(PackManifest, AcceptsAGoodManifest) {
  const json icons = {{"shop.example.com", icon_entry()},
                      {"app-2.example.cn", icon_entry()},
                      {"tavrin.example", icon_entry("tavrin_2.png")}};
  auto manifest = accept_pack_manifest(manifest_with(icons).dump());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, 1u);
  EXPECT_EQ(manifest->icons.size(), 3u);
  EXPECT_EQ(manifest->icons.at("tavrin.example").file, "tavrin_2.png");
  EXPECT_TRUE(accepted(manifest_with(json::object())));
  // The array forms: version and icons for the manifest, then brand, file, digest and size for the
  // entry. The pack and updated members are not needed.
  EXPECT_TRUE(accepted(R"([1,{"h.example":["quillory","q.png",")" + kDigest + R"(",64]}])"));
}

TEST(PackManifest, RefusesAnyBadEntry) {
  // Puts one changed entry next to a good one, so a refusal shows that a single bad entry rejects
  // the whole manifest. Both entries name quillory.png, so a size of 101 for one of them makes the
  // two disagree about the same file.
  auto with = [](const char* member, json value) {
    json e = icon_entry();
    e[member] = std::move(value);
    return manifest_with({{"shop.example.com", icon_entry()}, {"other.example.com", e}});
  };
  json version2 = manifest_with({{"shop.example.com", icon_entry()}});
  version2["version"] = 2;
  // Several values sit just past a limit: 77 letters and ".png" make 81 bytes of file name,
  // 1048577 is 1 MiB plus one, and 4294967296 is the first number that no longer fits 32 bits.
  const std::vector<std::pair<std::string, json>> cases = {
      {"version 2", version2},
      {"dot dot", with("file", "quillory..png")},
      {"upper extension", with("file", "quillory.PNG")},
      {"gif", with("file", "quillory.gif")},
      {"slash", with("file", "a/b.png")},
      {"81 bytes of name", with("file", std::string(77, 'a') + ".png")},
      {"65 digits", with("sha256", kDigest + "0")},
      {"upper-case digest", with("sha256", std::string(64, 'A'))},
      {"63 bytes", with("bytes", 63)},
      {"past 1 MiB", with("bytes", 1048577)},
      {"empty brand", with("brand", "")},
      {"same file, other size", with("bytes", 101)},
      {"bad host", manifest_with({{"shop example", icon_entry()}})},
      {"empty host", manifest_with({{"", icon_entry()}})},
      {"long host", manifest_with({{std::string(254, 'a'), icon_entry()}})},
      {"negative bytes", with("bytes", -1)},
      {"version past u32", json{{"version", 4294967296}, {"icons", json::object()}}},
      {"icons not a map", json{{"version", 1}, {"icons", json::array()}}},
  };
  for (const auto& [name, manifest] : cases) EXPECT_FALSE(accepted(manifest)) << name;
  EXPECT_TRUE(accepted(with("bytes", kIcon.size())));  // the same file with the same size and digest
  // The longest names that pass: a host of 253 characters and a file name of 76 + 4 = 80 bytes.
  EXPECT_TRUE(accepted(manifest_with({{std::string(253, 'a'), icon_entry(std::string(76, 'a') + ".png")}})));

  const std::string two_bytes = R"({"version":1,"icons":{"h.example":{"brand":"q","file":"q.png","sha256":")" +
                                kDigest + R"(","bytes":100,"bytes":100}}})";
  auto read = read_pack_manifest(two_bytes);
  ASSERT_FALSE(read);
  // The 25 characters end with the "a" that follows the quoted field name, which shows the message
  // stops naming the field there and goes on.
  EXPECT_EQ(read.error().text.substr(0, 25), "duplicate field `bytes` a");
  EXPECT_FALSE(accepted(two_bytes));
  EXPECT_FALSE(accepted(manifest_with(json::object()).dump() + " x"));
}

TEST(PackManifest, HostLookup) {
  // The lower-case host is given twice. Unlike a repeated member inside an entry, a repeated host
  // is no error: the later entry replaces the earlier one.
  const std::string text = R"({"version":1,"icons":{"Shop.Example.com":)" + icon_entry("a.png").dump() +
                           R"(,"shop.example.com":)" + icon_entry("b.png").dump() + R"(,"shop.example.com":)" +
                           icon_entry("c.png").dump() + "}}";
  auto manifest = accept_pack_manifest(text);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->icons.at("shop.example.com").file, "c.png");  // the later entry
  EXPECT_EQ(find_pack_icon_for_tests(*manifest, "https://SHOP.example.com:8443")->file, "c.png");
  EXPECT_EQ(find_pack_icon_for_tests(*manifest, "https://shop.example.com/")->file, "c.png");

  // Filled in directly, without the reader, to hold nothing but a key with capitals. The manifest
  // is acceptable, but the lookup puts the address in lower case first, so "shop.example.com"
  // never finds "Shop.Example.com".
  PackManifest upper_only;
  upper_only.version = 1;
  upper_only.icons["Shop.Example.com"] = manifest->icons.at("shop.example.com");
  EXPECT_TRUE(pack_manifest_acceptable(upper_only));
  EXPECT_FALSE(find_pack_icon_for_tests(upper_only, "https://Shop.Example.com"));

  EXPECT_EQ(manifest_host_key("https://Shop.Example.COM:8443"), "shop.example.com");
  EXPECT_EQ(manifest_host_key("http://127.0.0.1:5173"), "127.0.0.1");
  // A key needs a scheme and a host. An address with a user part before the host gives none
  // either, rather than the host after the @ sign.
  for (const char* no_host : {"", "null", "shop.example.com", "file:///tmp/x", "https://user:pw@shop.example.com",
                              "https://user@shop.example.com", "https://"}) {
    EXPECT_EQ(manifest_host_key(no_host), std::nullopt) << no_host;
  }
}

TEST(PackManifest, IconCheck) {
  const PackIconEntry good{"quillory", "q.png", kDigest, kIcon.size()};
  EXPECT_TRUE(pack_icon_matches(kIcon, good));
  EXPECT_FALSE(pack_icon_matches(kIcon.substr(1), good));
  std::string changed = kIcon;
  // The length stays at 100 bytes, so only the digest can reveal the change.
  changed.back() = 'j';
  EXPECT_FALSE(pack_icon_matches(changed, good));
  PackIconEntry upper = good;
  // The same digest in capitals no longer matches, as the comparison is case-sensitive. The inner
  // cast keeps the argument in the range std::toupper is defined for.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(pack_icon_matches(kIcon, upper));
  PackIconEntry other_size = good;
  // The digest is still right here, so the size is checked on its own account.
  other_size.bytes = kIcon.size() + 1;
  EXPECT_FALSE(pack_icon_matches(kIcon, other_size));
}
