/*
 * Checks the brand table three ways: labels for known and unknown ids, the embedded JSON texts
 * against the page's brand files on disk, and the brand and web domains of this build. The label
 * lookup falls back to the id itself for an unknown id, while the record and domain lookups return
 * nothing. The file comparison reads the source tree, so the brand files must be there when the
 * tests run.
 */
#include "core/env/brand.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.hpp"

using namespace corvane::env;

TEST(Brand, LabelFor) {
  struct Case {
    std::string id;
    BrandLabel label;
  };
  // Ids match exactly: "Quillory" and " tavrin" miss the table and come back as their own label in
  // grey #6b7280.
  const std::vector<Case> cases = {
      {"quessel", {"Corvane", "#C94335"}},   {"tavrin", {"Lodestry", "#5cb531"}},
      {"quillory", {"Corvane", "#0f766e"}},  {"ombrak", {"Corvane", "#5a37e2"}},
      {"Quillory", {"Quillory", "#6b7280"}}, {"varnello", {"varnello", "#6b7280"}},
      {"acme", {"acme", "#6b7280"}},         {"", {"", "#6b7280"}},
      {" tavrin", {" tavrin", "#6b7280"}},
  };
  for (const auto& c : cases) EXPECT_EQ(brand_record_for(c.id), c.label) << c.id;
}

// The embedded texts are the page's brand files with this build's hosts, and read in full.
TEST(Brand, EmbeddedRecordsAreThePageFiles) {
  const std::filesystem::path brands =
      corvane::testing::fakes_dir().parent_path().parent_path() / "app" / "ui" / "brands";
  for (std::string_view id : kBrandIds) {
    SCOPED_TRACE(id);
    auto record = brand_record(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id, std::string(id));
    const auto file = nlohmann::json::parse(corvane::testing::read_file(brands / (std::string(id) + ".json")));
    const auto embedded = nlohmann::json::parse(brand_json_text(id));
    // Sizes are compared first, because the loop walks the file's keys and would miss one found in
    // the embedded text alone.
    ASSERT_EQ(file.size(), embedded.size());
    for (auto it = file.begin(); it != file.end(); ++it) {
      if (it.key() == "updaterUrl" || it.key() == "downloadUrl") continue;
      EXPECT_EQ(embedded.at(it.key()), it.value()) << it.key();
    }
    EXPECT_EQ(*record->updater_url,
              "https://" + std::string(download_host()) + "/" + *record->channel_dir + "/latest.json");
    EXPECT_EQ(*record->download_url, "https://" + std::string(*brand_web_domain(id)) + "/download");
    for (const auto& value : {record->product_name, record->short_name, record->short_description, record->window_title,
                              record->test_label, record->identifier, record->accent, record->accent_dark}) {
      EXPECT_TRUE(value && !value->empty());
    }
  }
  EXPECT_FALSE(brand_record("varnello"));
  EXPECT_EQ(brand_json_text("acme"), "");
}

TEST(Brand, BuildBrandAndDomains) {
  EXPECT_EQ(build_brand_id(), CORVANE_BRAND);
  EXPECT_EQ(build_brand_record().id, std::string(CORVANE_BRAND));
  for (std::string_view id : kKnownBrandIds) {
    auto domain = brand_web_domain(id);
    ASSERT_TRUE(domain) << id;
    EXPECT_FALSE(domain->empty());
    // A bare lower-case host: a scheme, port, path or user part would bring in one of these
    // characters.
    EXPECT_EQ(domain->find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ/:@"), std::string_view::npos) << *domain;
  }
  EXPECT_FALSE(brand_web_domain("Quillory"));
  EXPECT_FALSE(brand_web_domain(""));
}
