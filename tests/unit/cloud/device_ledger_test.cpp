// The device ledger write-back against the fake cloud's `devices` table: inserts and updates by
// name, config merging, warehouse drift, residue deletion, the stop on the first failed write, the
// encoding of filter values and the summary lines.
#include "core/cloud/device_ledger.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging/logging.hpp"
#include "tests/support/printer_entries.hpp"
#include "tests/unit/cloud/devices_fixture.hpp"

namespace corvane::cloud {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kHub = "hub-1";

config::ScaleEntry scale_entry(std::string name, std::string family, std::string port = "/dev/ttyUSB0") {
  config::ScaleEntry s;
  s.device_id = "scale:" + name;
  s.name = std::move(name);
  s.port = std::move(port);
  s.family = std::move(family);
  s.protocol = "generic";
  return s;
}

class DeviceLedgerTest : public DevicesTest {
 protected:
  Result<std::vector<PrinterCloudMapping>> write(const CloudContext& c, std::string hub_row_id = kHub) {
    return runtime_.block_on(write_device_ledger(client(), c, std::move(hub_row_id)));
  }
  // The stored rows of the hub by name (the last of a name wins).
  std::map<std::string, json> by_name(const std::string& hub = kHub) const {
    std::map<std::string, json> out;
    for (const auto& row : cloud_.rows("devices")) {
      if (row["hub_id"] == hub) out[row["name"].get<std::string>()] = row;
    }
    return out;
  }
  // The body of the write request that touched the row id (PATCH) or carried the name (POST).
  json body_for(const std::string& method, const std::string& key) const {
    for (const auto& entry : rest_log()) {
      if (entry["method"] != method) continue;
      const json body = body_of(entry);
      if ((method == "PATCH" && entry["params"][0][1] == "eq." + key) || (method == "POST" && body["name"] == key)) {
        return body;
      }
    }
    ADD_FAILURE() << "no " << method << " for " << key;
    return nullptr;
  }
};

TEST_F(DeviceLedgerTest, EmptyTableGetsEveryDeviceInserted) {
  auto docs = testing::printer_entry("net:10.0.0.5:9100", "Docs", "document", config::PaperSize{3.9F, 2.0F, "sensor"});
  docs.model = "ZD421";
  auto serial = scale_entry("Bench", "serial");
  serial.baud = 19200;
  serial.data_bits = 7;
  serial.parity = "even";
  serial.stop_bits = 2;
  serial.is_default = true;
  const CloudContext c = context({testing::printer_entry("usb:P1", "Label", "label"), docs},
                                 {serial, scale_entry("Pad", "hid", ""), scale_entry("Odd", "bluetooth")}, "wh-1");

  const auto mappings = write(c);
  ASSERT_TRUE(mappings) << mappings.error().text;
  auto rows = by_name();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_THAT(*mappings, ElementsAre(PrinterCloudMapping{rows["Label"]["id"].get<std::string>(), "Label"},
                                     PrinterCloudMapping{rows["Docs"]["id"].get<std::string>(), "Docs"}));
  EXPECT_THAT(calls(), ElementsAre("GET devices", "POST devices", "POST devices", "POST devices", "POST devices",
                                   "POST devices"));

  const json& label = rows["Label"];
  EXPECT_EQ(label["organization_id"], "org-1");
  EXPECT_EQ(label["device_type"], "printer");
  EXPECT_EQ(label["model"], nullptr);
  EXPECT_EQ(label["connection"], "usb");
  EXPECT_EQ(label["address"], "P1");
  EXPECT_EQ(label["printer_kind"], "label");
  EXPECT_EQ(label["status"], "unknown");
  EXPECT_EQ(label["warehouse_id"], "wh-1");
  EXPECT_EQ(label["config"], json::object());
  EXPECT_FALSE(label["last_seen_at"].is_null());
  EXPECT_TRUE(body_for("POST", "Label").contains("model"));  // sent as null, not left out

  EXPECT_EQ(rows["Docs"]["model"], "ZD421");
  EXPECT_EQ(rows["Docs"]["connection"], "network");
  EXPECT_EQ(rows["Docs"]["printer_kind"], "document");
  // The 32-bit sizes widened as they are, in shortest round-trip form.
  const auto docs_post = rest_log()[2];
  EXPECT_THAT(docs_post["body"].get<std::string>(),
              HasSubstr(R"("paper":{"h_in":2.0,"source":"sensor","w_in":3.9000000953674316})"));

  // Scales: "hid" is usb, every other family serial; no model or printer kind.
  struct ScaleCase {
    const char* name;
    const char* connection;
    const char* address;
  };
  for (const ScaleCase& s : {ScaleCase{"Bench", "serial", "/dev/ttyUSB0"}, ScaleCase{"Pad", "usb", ""},
                             ScaleCase{"Odd", "serial", "/dev/ttyUSB0"}}) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(rows[s.name]["device_type"], "scale");
    EXPECT_EQ(rows[s.name]["connection"], s.connection);
    EXPECT_EQ(rows[s.name]["address"], s.address);
    EXPECT_EQ(rows[s.name]["warehouse_id"], "wh-1");
    EXPECT_EQ(rows[s.name]["status"], "unknown");
    const json body = body_for("POST", s.name);
    EXPECT_FALSE(body.contains("model"));
    EXPECT_FALSE(body.contains("printer_kind"));
  }
  EXPECT_EQ(rows["Bench"]["config"], json::parse(R"({"family":"serial","protocol":"generic","port":"/dev/ttyUSB0",
      "is_default":true,"baud":19200,"data_bits":7,"parity":"even","stop_bits":2})"));
  EXPECT_EQ(rows["Pad"]["config"]["baud"], nullptr);
  EXPECT_EQ(rows["Pad"]["config"]["parity"], nullptr);
  EXPECT_EQ(log_->messages("INFO"), std::vector<std::string>{"台账同步完成：hub=hub-1，打印机 2 台、电子秤 3 台"});
}

TEST_F(DeviceLedgerTest, MatchedRowsAreUpdatedAndKeepForeignConfig) {
  seed(json::parse(R"([
    {"id":"u1","hub_id":"hub-1","name":"Label","status":"online",
     "config":{"paper":{"w_in":4,"h_in":6,"source":"manual"},"dpi":203}},
    {"id":"t1","hub_id":"hub-1","name":"Text config","device_type":"printer","config":"legacy"},
    {"id":"a1","hub_id":"hub-1","name":"Array config","device_type":"printer","config":[1,2]},
    {"id":"n1","hub_id":"hub-1","name":"No config","device_type":"printer"},
    {"id":"s1","hub_id":"hub-1","name":"Bench","device_type":"scale","config":{"calibration":1.5,"baud":1}},
    {"id":"g1","hub_id":"hub-1","name":"Gone untyped"}
  ])"));
  const CloudContext c =
      context({testing::printer_entry("usb:P1", "Label", "label"),
               testing::printer_entry("usb:P2", "Text config", "label", config::PaperSize{4.0F, 6.0F, "manual"}),
               testing::printer_entry("usb:P3", "Array config", "label"),
               testing::printer_entry("usb:P4", "No config", "label", config::PaperSize{2.25F, 1.25F, "manual"})},
              {scale_entry("Bench", "serial")});

  const auto mappings = write(c);
  ASSERT_TRUE(mappings) << mappings.error().text;
  EXPECT_THAT(*mappings,
              ElementsAre(PrinterCloudMapping{"u1", "Label"}, PrinterCloudMapping{"t1", "Text config"},
                          PrinterCloudMapping{"a1", "Array config"}, PrinterCloudMapping{"n1", "No config"}));
  EXPECT_THAT(calls(), ElementsAre("GET devices", "PATCH devices", "PATCH devices", "PATCH devices", "PATCH devices",
                                   "PATCH devices"));
  EXPECT_EQ(rest_log()[0]["params"], json::parse(R"([["hub_id","eq.hub-1"],
      ["select","id,name,warehouse_id,config,device_type"]])"));

  // The untyped row is this printer's: it gets its type; `paper` goes, `dpi` stays.
  const json label = device("u1");
  EXPECT_EQ(label["device_type"], "printer");
  EXPECT_EQ(label["status"], "unknown");
  EXPECT_EQ(label["config"], json::parse(R"({"dpi":203})"));
  EXPECT_EQ(device("t1")["config"], json::parse(R"({"paper":{"w_in":4.0,"h_in":6.0,"source":"manual"}})"));
  EXPECT_EQ(device("a1")["config"], json::object());
  EXPECT_EQ(device("n1")["config"], json::parse(R"({"paper":{"w_in":2.25,"h_in":1.25,"source":"manual"}})"));
  const json bench = device("s1")["config"];
  EXPECT_EQ(bench["calibration"], 1.5);
  EXPECT_EQ(bench["baud"], 9600);
  // An untyped row without a local printer is left alone.
  EXPECT_EQ(device("g1")["device_type"], nullptr);
}

TEST_F(DeviceLedgerTest, CloudWarehouseWinsForPrinters) {
  const json seeded = json::parse(R"([
    {"id":"m1","hub_id":"hub-1","name":"Moved","device_type":"printer","warehouse_id":"wh-cloud"},
    {"id":"k1","hub_id":"hub-1","name":"Kept","device_type":"printer","warehouse_id":"wh-local"},
    {"id":"n1","hub_id":"hub-1","name":"Unassigned","device_type":"printer","warehouse_id":null},
    {"id":"s1","hub_id":"hub-1","name":"Bench","device_type":"scale","warehouse_id":"wh-cloud"}
  ])");
  seed(seeded);
  const std::vector<config::PrinterEntry> printers = {testing::printer_entry("usb:1", "Moved", "label"),
                                                      testing::printer_entry("usb:2", "Kept", "label"),
                                                      testing::printer_entry("usb:3", "Unassigned", "label")};
  ASSERT_TRUE(write(context(printers, {scale_entry("Bench", "serial")}, "wh-local")));

  EXPECT_EQ(
      log_->messages("WARN"),
      std::vector<std::string>{
          "设备 Moved 的仓库口径漂移：后台已改挂到 wh-cloud，本地配置仍是 wh-local，本轮同步不覆盖后台（以云端为准）"});
  EXPECT_FALSE(body_for("PATCH", "m1").contains("warehouse_id"));
  EXPECT_EQ(device("m1")["warehouse_id"], "wh-cloud");
  EXPECT_EQ(body_for("PATCH", "k1")["warehouse_id"], "wh-local");
  EXPECT_EQ(device("n1")["warehouse_id"], "wh-local");
  EXPECT_EQ(device("s1")["warehouse_id"], "wh-local");  // scales always take the local one

  // Without a local warehouse the member is never sent.
  cloud_.reset();
  seed(seeded);
  restart_log();
  ASSERT_TRUE(write(context(printers, {scale_entry("Bench", "serial"), scale_entry("New", "serial")})));
  for (const auto& entry : rest_log()) {
    if (entry["method"] == "GET") continue;
    EXPECT_FALSE(body_of(entry).contains("warehouse_id")) << entry["body"];
  }
  EXPECT_EQ(device("m1")["warehouse_id"], "wh-cloud");
  EXPECT_EQ(device("n1")["warehouse_id"], nullptr);
  EXPECT_TRUE(log_->messages("WARN").empty());
}

TEST_F(DeviceLedgerTest, ResidueOfThisHubIsDeleted) {
  seed(json::parse(R"([
    {"id":"p1","hub_id":"hub-1","name":"Old A","device_type":"printer"},
    {"id":"p2","hub_id":"hub-1","name":"Old B","device_type":"printer"},
    {"id":"u1","hub_id":"hub-1","name":"Untyped"},
    {"id":"c1","hub_id":"hub-1","name":"Capital","device_type":"Printer"},
    {"id":"cam","hub_id":"hub-1","name":"Door","device_type":"camera"},
    {"id":"s1","hub_id":"hub-1","name":"Bench","device_type":"scale"},
    {"id":"s2","hub_id":"hub-1","name":"Old scale","device_type":"scale"},
    {"id":"x1","hub_id":"hub-2","name":"Old A","device_type":"printer"}
  ])"));
  const auto mappings = write(context({}, {scale_entry("Bench", "serial")}));
  ASSERT_TRUE(mappings) << mappings.error().text;
  EXPECT_TRUE(mappings->empty());
  EXPECT_THAT(calls(),
              ElementsAre("GET devices", "PATCH devices", "DELETE devices", "DELETE devices", "DELETE devices"));
  std::vector<std::string> left;
  for (const auto& row : cloud_.rows("devices")) left.push_back(row["id"].get<std::string>());
  EXPECT_THAT(left, ElementsAre("u1", "c1", "cam", "s1", "x1"));
  EXPECT_EQ(log_->messages("INFO"),
            (std::vector<std::string>{"台账残留清理：已删除云端设备行「Old A」（p1），本地已移除该打印机",
                                      "台账残留清理：已删除云端设备行「Old B」（p2），本地已移除该打印机",
                                      "台账残留清理：已删除云端电子秤行「Old scale」（s2），本地已移除该秤",
                                      "台账同步完成：hub=hub-1，打印机 0 台、电子秤 1 台"}));
}

TEST_F(DeviceLedgerTest, OnlyTheLaterOfTwoSameNamedRowsIsUpdated) {
  seed(json::parse(R"([
    {"id":"d1","hub_id":"hub-1","name":"Label","device_type":"printer","status":"online"},
    {"id":"d2","hub_id":"hub-1","name":"Label","device_type":"printer","status":"online"}
  ])"));
  const auto mappings = write(context({testing::printer_entry("usb:1", "Label", "label")}));
  ASSERT_TRUE(mappings) << mappings.error().text;
  EXPECT_THAT(*mappings, ElementsAre(PrinterCloudMapping{"d2", "Label"}));
  EXPECT_THAT(calls(), ElementsAre("GET devices", "PATCH devices"));
  EXPECT_EQ(device("d2")["status"], "unknown");
  EXPECT_EQ(device("d1")["status"], "online");
  EXPECT_EQ(device("d1")["last_seen_at"], nullptr);
}

// Deletions never end the step: an answer without rows and a refused request are warnings.
TEST_F(DeviceLedgerTest, FailedAndIneffectiveDeletionsAreWarnings) {
  seed(json::parse(R"([
    {"id":"p1","hub_id":"hub-1","name":"Missed","device_type":"printer"},
    {"id":"p2","hub_id":"hub-1","name":"Refused","device_type":"printer"},
    {"id":"s1","hub_id":"hub-1","name":"Missed scale","device_type":"scale"},
    {"id":"s2","hub_id":"hub-1","name":"Refused scale","device_type":"scale"},
    {"id":"s3","hub_id":"hub-1","name":"Null answer","device_type":"scale"}
  ])"));
  fault({{"method", "DELETE"}, {"query", {{"id", "eq.p1"}}}, {"status", 200}, {"json", json::array()}});
  fault({{"method", "DELETE"}, {"query", {{"id", "eq.s1"}}}, {"status", 200}, {"json", json::array()}});
  fault({{"method", "DELETE"}, {"query", {{"id", "eq.s3"}}}, {"status", 204}});
  fault({{"method", "DELETE"}, {"query", {{"id", "eq.p2"}}}, {"status", 503}, {"text", "down"}});
  fault({{"method", "DELETE"}, {"query", {{"id", "eq.s2"}}}, {"status", 500}, {"text", "boom"}});

  const auto mappings = write(context());
  ASSERT_TRUE(mappings) << mappings.error().text;
  EXPECT_EQ(log_->messages("WARN"),
            (std::vector<std::string>{
                "台账残留清理未命中云端行「Missed」（p1）：删除未实际生效，下次同步复核",
                "台账残留清理失败（「Refused」p2）：Supabase 503 Service Unavailable: down，下次同步重试",
                "台账残留清理未命中云端电子秤行「Missed scale」（s1），下次同步复核",
                "电子秤残留清理失败（「Refused scale」s2）：Supabase 500 Internal Server Error: boom，下次同步重试",
                "台账残留清理未命中云端电子秤行「Null answer」（s3），下次同步复核"}));
  EXPECT_EQ(log_->messages("INFO"), std::vector<std::string>{"台账同步完成：hub=hub-1，打印机 0 台、电子秤 0 台"});
  EXPECT_EQ(cloud_.rows("devices").size(), 5u);
}

// The first failed read, update or insert ends the step: earlier writes stay, nothing after it is
// written or deleted, no summary.
TEST_F(DeviceLedgerTest, FirstFailedWriteStopsThePass) {
  const json seeded = json::parse(R"([
    {"id":"r1","hub_id":"hub-1","name":"P1","device_type":"printer","status":"online"},
    {"id":"r2","hub_id":"hub-1","name":"P2","device_type":"printer","status":"online"},
    {"id":"r3","hub_id":"hub-1","name":"P3","device_type":"printer","status":"online"},
    {"id":"r4","hub_id":"hub-1","name":"P4","device_type":"printer","status":"online"},
    {"id":"r5","hub_id":"hub-1","name":"P5","device_type":"printer","status":"online"},
    {"id":"s1","hub_id":"hub-1","name":"Bench","device_type":"scale","status":"online"},
    {"id":"old","hub_id":"hub-1","name":"Old","device_type":"printer","status":"online"}
  ])");
  std::vector<config::PrinterEntry> printers;
  for (int i = 1; i <= 5; ++i)
    printers.push_back(testing::printer_entry("usb:" + std::to_string(i), "P" + std::to_string(i), "label"));
  struct Case {
    const char* name;
    std::vector<std::string> unseeded;  // row ids left out, so their printers are inserted
    json fault;
    std::string error;  // start of the error text
    std::vector<std::string> calls;
    int written;  // printers written before the failure
  };
  const Case cases[] = {
      {"read fails",
       {},
       {{"method", "GET"}, {"status", 500}, {"text", "no read"}},
       "Supabase 500 Internal Server Error: no read",
       {"GET devices"},
       0},
      {"third update fails",
       {},
       {{"method", "PATCH"}, {"query", {{"id", "eq.r3"}}}, {"status", 503}, {"text", "down"}},
       "Supabase 503 Service Unavailable: down",
       {"GET devices", "PATCH devices", "PATCH devices", "PATCH devices"},
       2},
      {"third insert fails",
       {"r3"},
       {{"method", "POST"}, {"status", 400}, {"json", {{"code", "23502"}}}},
       "Supabase 400 Bad Request: ",
       {"GET devices", "PATCH devices", "PATCH devices", "POST devices"},
       2},
      {"third insert returns no id",
       {"r3"},
       {{"method", "POST"}, {"status", 201}, {"json", json::array()}},
       "devices 建行未返回 id: P3",
       {"GET devices", "PATCH devices", "PATCH devices", "POST devices"},
       2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cloud_.reset();
    json rows = json::array();
    for (const auto& row : seeded) {
      if (std::find(k.unseeded.begin(), k.unseeded.end(), row["id"].get<std::string>()) == k.unseeded.end())
        rows.push_back(row);
    }
    seed(rows);
    fault(k.fault);
    restart_log();

    const auto result = write(context(printers, {scale_entry("Bench", "serial")}));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text, StartsWith(k.error));
    EXPECT_EQ(calls(), k.calls);
    for (int i = 1; i <= 5; ++i) {
      const json row = by_name()["P" + std::to_string(i)];
      if (row.is_null()) continue;  // the insert that failed
      EXPECT_EQ(row["status"], i <= k.written ? "unknown" : "online") << i;
    }
    EXPECT_EQ(device("s1")["status"], "online");
    EXPECT_FALSE(device("old").is_null());
    EXPECT_TRUE(log_->messages("INFO").empty());
  }
}

// Ids from the configuration and from replies reach the backend as one value each.
TEST_F(DeviceLedgerTest, FilterValuesAreEncoded) {
  seed(json::parse(R"([
    {"id":"m&2,y","hub_id":"hub&1,x","name":"Label","device_type":"printer","status":"online"},
    {"id":"d&1,x","hub_id":"hub&1,x","name":"Old","device_type":"printer"},
    {"id":"m","hub_id":"hub","name":"Label","device_type":"printer","status":"online"},
    {"id":"d","hub_id":"hub","name":"Old","device_type":"printer"},
    {"id":"1,x","hub_id":"hub","name":"Other","device_type":"printer"}
  ])"));
  const auto mappings = write(context({testing::printer_entry("usb:1", "Label", "label")}), "hub&1,x");
  ASSERT_TRUE(mappings) << mappings.error().text;
  EXPECT_THAT(*mappings, ElementsAre(PrinterCloudMapping{"m&2,y", "Label"}));

  const json seen = rest_log();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["query"], "hub_id=eq.hub%261%2Cx&select=id,name,warehouse_id,config,device_type");
  EXPECT_EQ(seen[1]["params"], json::parse(R"([["id","eq.m&2,y"]])"));
  EXPECT_EQ(seen[2]["params"], json::parse(R"([["id","eq.d&1,x"]])"));
  EXPECT_EQ(body_of(seen[1])["hub_id"], "hub&1,x");

  EXPECT_EQ(device("m&2,y")["status"], "unknown");
  EXPECT_TRUE(device("d&1,x").is_null());
  EXPECT_EQ(device("m")["status"], "online");
  EXPECT_FALSE(device("d").is_null());
  EXPECT_FALSE(device("1,x").is_null());
}

TEST_F(DeviceLedgerTest, DevcycLineFollowsTheDebugSwitch) {
  const CloudContext c =
      context({testing::printer_entry("usb:1", "a\"b", "label"), testing::printer_entry("usb:2", "Label", "label")},
              {scale_entry("c\\d", "serial")});
  const std::string expected =
      R"(devcyc hub=hub-1: 本地快照 printers=["a\"b", "Label"] scales=["c\\d"]；台账同步完成（打印机 2 台、电子秤 1 台）)";
  struct RestoreSwitch {
    bool was = logging::debug_logging();
    ~RestoreSwitch() { logging::set_debug_logging(was); }
  } restore;

  restart_log("off,diag=trace");
  logging::set_debug_logging(false);
  ASSERT_TRUE(write(c));
  EXPECT_EQ(log_->messages(), "");

  cloud_.reset();
  restart_log("off,diag=trace");
  logging::set_debug_logging(true);
  ASSERT_TRUE(write(c));
  EXPECT_EQ(log_->messages("INFO"), std::vector<std::string>{expected});
}

}  // namespace
}  // namespace corvane::cloud
