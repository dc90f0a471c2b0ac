// The read-only printer routing of the degraded path and the presence stamp, against the fake
// cloud's `corvanes` and `devices` tables.
#include "core/cloud/fallback_mapping.hpp"

#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/printer_entries.hpp"
#include "tests/unit/cloud/devices_fixture.hpp"

namespace corvane::cloud {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Runs the two steps against a fake cloud and judges each by three things: the returned value, the
// requests the fake logged and the exact log lines. Resolving goes from the hub row id, configured
// or looked up in `corvanes`, to that hub's `devices` rows, and then pairs rows with configured
// printers by name. The presence stamp is a single PATCH filtered by the same row id. Tables,
// faults and logs belong to the fixture and pile up within a test, so a test that loops over cases
// clears them each time.
constexpr const char* kUnknownRow = "兜底恢复：Hub 云端行未知，mapping 为空，等同步恢复";

class FallbackMappingTest : public DevicesTest {
 protected:
  FallbackPrintMapping resolve(const CloudContext& c) { return runtime_.block_on(resolve_fallback_print_mapping(c)); }
  void touch(std::string row_id) { runtime_.block_on(touch_devices_last_seen(client(), std::move(row_id))); }

  // No request of this step may write.
  void expect_reads_only() const {
    // Looks at the whole HTTP log, not just the REST part. With no requests the loop passes, so
    // tests that need a request assert it themselves.
    for (const auto& entry : cloud_.log({{"kind", "http"}})) EXPECT_EQ(entry["method"], "GET") << entry.dump();
  }
};

TEST_F(FallbackMappingTest, RowFoundByOrganisationAndName) {
  // h0 has the right name in the wrong organisation and stands first, so a lookup by name alone
  // would return it. h1 and h2 both match the two filters.
  cloud_.insert_rows("corvanes", json::array({
                                     {{"id", "h0"}, {"organization_id", "org-2"}, {"name", "PACK-01-0b6f1c2e"}},
                                     {{"id", "h1"}, {"organization_id", "org-1"}, {"name", "PACK-01-0b6f1c2e"}},
                                     {{"id", "h2"}, {"organization_id", "org-1"}, {"name", "PACK-01-0b6f1c2e"}},
                                 }));
  // d2 also carries the name "Label" but belongs to h2; it would turn up in the mapping if the
  // device read were not limited to h1.
  seed(json::array({{{"id", "d2"}, {"hub_id", "h2"}, {"name", "Label"}},
                    {{"id", "d1"}, {"hub_id", "h1"}, {"name", "Label"}},
                    {{"id", "d3"}, {"hub_id", "h1"}, {"name", "Docs"}}}));
  // Three printers, but "Other" has no device row and drops out, which is why the log line below
  // counts 2.
  CloudContext c =
      context({testing::printer_entry("usb:A", "Label", "label"), testing::printer_entry("usb:B", "Other", "label"),
               testing::printer_entry("cups:C", "Docs", "document")});
  c.hub_row_id = "";  // set but empty: looked up all the same

  const FallbackPrintMapping got = resolve(c);
  EXPECT_EQ(got.hub_row_id, "h1");  // the first of the two rows
  // Each pair holds the cloud row's id and the name; the local ids such as "usb:A" do not appear
  // in it.
  EXPECT_THAT(got.mappings, ElementsAre(PrinterCloudMapping{"d1", "Label"}, PrinterCloudMapping{"d3", "Docs"}));
  EXPECT_EQ(got.client.base_url, cloud_.base_url());
  EXPECT_EQ(got.client.org_id, "org-1");
  EXPECT_EQ(log_->messages("INFO"), std::vector<std::string>{"兜底恢复：台账同步降级中，已恢复 2 台打印机的云端映射"});

  const json seen = rest_log();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/rest/v1/corvanes");
  // Parameters are compared as ordered pairs, so an added, dropped or moved filter fails here.
  EXPECT_EQ(seen[0]["params"],
            json::parse(R"([["organization_id","eq.org-1"],["name","eq.PACK-01-0b6f1c2e"],["select","id"]])"));
  EXPECT_EQ(seen[1]["path"], "/rest/v1/devices");
  EXPECT_EQ(seen[1]["params"], json::parse(R"([["hub_id","eq.h1"],["select","id,name"]])"));
  expect_reads_only();
}

TEST_F(FallbackMappingTest, ConfiguredRowIsUsedWithoutLookup) {
  // The id contains `&` and a comma. If it went into the query unescaped, the filter would end at
  // `&` and read `eq.row`, which is the hub of d9, so the wrong row would come back.
  seed(json::array({{{"id", "d1"}, {"hub_id", "row&1,x"}, {"name", "Label"}},
                    {{"id", "d9"}, {"hub_id", "row"}, {"name", "Label"}}}));
  CloudContext c = context({testing::printer_entry("usb:A", "Label", "label")});
  c.hub_row_id = "row&1,x";
  const FallbackPrintMapping got = resolve(c);
  EXPECT_EQ(got.hub_row_id, "row&1,x");
  EXPECT_THAT(got.mappings, ElementsAre(PrinterCloudMapping{"d1", "Label"}));
  EXPECT_THAT(calls(), ElementsAre("GET devices"));
  EXPECT_EQ(rest_log()[0]["params"][0], json::array({"hub_id", "eq.row&1,x"}));
}

// Names outside the safe set never reach a filter; a lookup that finds nothing or fails is the
// same unknown row.
TEST_F(FallbackMappingTest, UnknownRowGivesAnEmptyList) {
  // Rows with these unusual names do exist, so an empty result for them comes from not asking and
  // cannot be put down to an empty table.
  cloud_.insert_rows("corvanes",
                     json::array({{{"id", "h1"}, {"organization_id", "org-1"}, {"name", "PACK 01"}},
                                  {{"id", "h2"}, {"organization_id", "org-1"}, {"name", "包装台-0b6f1c2e"}}}));
  // `looked_up` says whether one GET on `corvanes` is expected; `lookup_fault` replaces the answer
  // to it.
  struct Case {
    const char* name;
    std::string hub_name;
    bool looked_up;
    std::optional<json> lookup_fault;
  };
  // The first four names must stop before any request: "PACK&name=eq.x", pasted into a query,
  // would add a second name filter. The last three do ask, and get no row, a 503, or a row whose
  // id is the number 7 instead of text.
  const Case cases[] = {
      {"blank in the name", "PACK 01", false, std::nullopt},
      {"Chinese character", "包装台-0b6f1c2e", false, std::nullopt},
      {"empty name", "", false, std::nullopt},
      {"ampersand", "PACK&name=eq.x", false, std::nullopt},
      {"no such row", "PACK-02-0b6f1c2e", true, std::nullopt},
      {"lookup fails", "PACK-01-0b6f1c2e", true, json{{"status", 503}, {"json", {{"message", "down"}}}}},
      {"row without a text id", "PACK-01-0b6f1c2e", true,
       json{{"status", 200}, {"json", json::parse(R"([{"id":7}])")}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The fake lives through all cases, so the previous case's requests and fault are removed
    // before the next one is judged.
    cloud_.clear_log();
    cloud_.clear_faults();
    if (k.lookup_fault) {
      // The case table is const, so the fault is completed in a copy; `fault()` then sets the path
      // for all REST tables.
      json f = *k.lookup_fault;
      f["method"] = "GET";
      fault(f);
    }
    restart_log();
    CloudContext c = context({testing::printer_entry("usb:A", "Label", "label")});
    c.hub_name = k.hub_name;
    const FallbackPrintMapping got = resolve(c);
    EXPECT_EQ(got.hub_row_id, "");
    EXPECT_TRUE(got.mappings.empty());
    // Equality with a one-element list also fails on a second warning.
    EXPECT_EQ(log_->messages("WARN"), std::vector<std::string>{kUnknownRow});
    EXPECT_TRUE(log_->messages("INFO").empty());
    // One GET at most: a failed lookup is not repeated, and no `devices` read follows when the row
    // is unknown.
    EXPECT_EQ(calls(), k.looked_up ? std::vector<std::string>{"GET corvanes"} : std::vector<std::string>{});
  }
}

TEST_F(FallbackMappingTest, UnreadableRowsKeepTheRowId) {
  // The fault is bound to the `hub_id` filter and so hits the device read. The row id is
  // configured, so no lookup comes before it.
  fault({{"method", "GET"}, {"query", {{"hub_id", "eq.h1"}}}, {"status", 500}, {"json", {{"message", "boom"}}}});
  CloudContext c = context({testing::printer_entry("usb:A", "Label", "label")});
  c.hub_row_id = "h1";
  const FallbackPrintMapping got = resolve(c);
  // A failed read empties the mapping but leaves the row id, unlike the unknown row, where both
  // are empty.
  EXPECT_EQ(got.hub_row_id, "h1");
  EXPECT_TRUE(got.mappings.empty());
  const auto warnings = log_->messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("兜底恢复：读取已有设备行失败: Supabase 500 Internal Server Error: "));
  EXPECT_TRUE(log_->messages("INFO").empty());
  expect_reads_only();
}

TEST_F(FallbackMappingTest, RowsWithoutAMatchReportZero) {
  // The read works and returns a row, but no configured printer has its name. That is a normal
  // outcome: an INFO line with 0 and no warning.
  seed(json::array({{{"id", "d1"}, {"hub_id", "h1"}, {"name", "Somebody else"}}}));
  CloudContext c = context({testing::printer_entry("usb:A", "Label", "label")});
  c.hub_row_id = "h1";
  const FallbackPrintMapping got = resolve(c);
  EXPECT_EQ(got.hub_row_id, "h1");
  EXPECT_TRUE(got.mappings.empty());
  EXPECT_EQ(log_->messages("INFO"), std::vector<std::string>{"兜底恢复：台账同步降级中，已恢复 0 台打印机的云端映射"});
  EXPECT_TRUE(log_->messages("WARN").empty());
  expect_reads_only();
}

TEST_F(FallbackMappingTest, PresenceStampsEveryRowOfTheHubOnly) {
  // d3 belongs to "hub", which is what is left of "hub&1,x" if the filter is cut at `&`; it must
  // stay unstamped. d2 is a scale, since the stamp is not limited to printers.
  seed(json::array({{{"id", "d1"}, {"hub_id", "hub&1,x"}, {"name", "Label"}},
                    {{"id", "d2"}, {"hub_id", "hub&1,x"}, {"name", "Bench"}, {"device_type", "scale"}},
                    {{"id", "d3"}, {"hub_id", "hub"}, {"name", "Label"}}}));
  // An empty row id must send nothing at all, as a filter on it would name no hub.
  touch("");
  EXPECT_TRUE(cloud_.log({{"kind", "http"}}).empty());

  touch("hub&1,x");
  const json seen = rest_log();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "PATCH");
  EXPECT_EQ(seen[0]["path"], "/rest/v1/devices");
  EXPECT_EQ(seen[0]["params"], json::parse(R"([["hub_id","eq.hub&1,x"]])"));
  const json body = body_of(seen[0]);
  // One key in the body means the PATCH cannot overwrite other columns of the rows.
  ASSERT_EQ(body.size(), 1u);
  // `regex_match` has to cover the whole string: UTC with exactly three decimals and a final Z.
  EXPECT_TRUE(std::regex_match(body["last_seen_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")))
      << body.dump();
  bool prefer = false;
  // Headers are logged as name and value pairs. This value asks the service to send back the rows
  // it changed.
  for (const auto& h : seen[0]["headers"]) prefer |= h[0] == "Prefer" && h[1] == "return=representation";
  EXPECT_TRUE(prefer);
  // Seeding filled the absent `last_seen_at` with null, so a value here can only come from the
  // PATCH.
  EXPECT_FALSE(device("d1")["last_seen_at"].is_null());
  EXPECT_FALSE(device("d2")["last_seen_at"].is_null());
  EXPECT_TRUE(device("d3")["last_seen_at"].is_null());
  EXPECT_TRUE(log_->messages("WARN").empty());
}

TEST_F(FallbackMappingTest, PresenceFailureIsAWarning) {
  // The step returns nothing, so the failure shows in the log alone; `touch` coming back normally
  // also proves that no exception escapes.
  fault({{"method", "PATCH"}, {"status", 503}, {"json", {{"message", "down"}}}});
  touch("h1");
  const auto warnings = log_->messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("刷新 devices last_seen_at 失败: Supabase 503 Service Unavailable: "));
}

}  // namespace
}  // namespace corvane::cloud
