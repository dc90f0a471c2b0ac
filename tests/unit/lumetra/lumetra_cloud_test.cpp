// The pack-video table client and machine channel against the fake cloud over TLS (requests as the
// fake saw them), the API base resolution with its log lines, and the small readers.
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/cloud/claim.hpp"
#include "core/env/brand.hpp"
#include "core/env/identity.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/proc_tree.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::lumetra {
namespace {

using nlohmann::json;
using testing::FakeCloud;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using ::testing::StartsWith;

const json kCameraStatus = json::parse(R"({
  "table": "camera_status_scratch",
  "columns": [
    {"name": "hub_id", "type": "text"},
    {"name": "camera_id", "type": "text"},
    {"name": "state", "type": "text"}],
  "primary_key": ["hub_id", "camera_id"]})");

std::size_t chars_of(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += text::decode_utf8(text, pos).len) ++n;
  return n;
}

std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// Names of the logged request's headers, lower-cased, in the order received.
std::vector<std::string> header_names(const json& entry) {
  std::vector<std::string> out;
  for (const json& h : entry["headers"]) {
    std::string name = h[0].get<std::string>();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(name);
  }
  return out;
}

std::optional<std::string> header_of(const json& entry, std::string_view name) {
  for (const json& h : entry["headers"]) {
    std::string n = h[0].get<std::string>();
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == name) return h[1].get<std::string>();
  }
  return std::nullopt;
}

// The listed names, in the order they came, among the request's headers.
std::vector<std::string> order_of(const json& entry, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : header_names(entry)) {
    if (std::find(names.begin(), names.end(), n) != names.end()) out.push_back(n);
  }
  return out;
}

class LumetraCloudTest : public ::testing::Test {
 protected:
  void SetUp() override { cloud_.put_table(kCameraStatus); }

  LumetraRestClient rest(std::string base = "", std::string key = "") const {
    return lumetra_http_client(base.empty() ? cloud_.base_url() : base, key.empty() ? cloud_.anon_key() : key, "org-1");
  }
  HubApiTarget target(std::optional<std::string> proof = std::nullopt, std::string base = "") const {
    HubApiTarget t;
    t.api_base = base.empty() ? cloud_.base_url() : base;
    t.bearer = cloud_.anon_key();
    t.hub_id = "hub-1";
    t.device_proof = std::move(proof);
    t.pool = std::make_shared<net::HttpPool>();
    return t;
  }
  Result<json> call(const LumetraRestClient& c, std::string method, std::string table, std::string query = "",
                    std::optional<std::string> prefer = std::nullopt, std::optional<json> body = std::nullopt) {
    return runtime_.block_on(lumetra_rest_call(c, std::move(method), std::move(table), std::move(query),
                                               std::move(prefer), std::move(body)));
  }
  Result<json> post(const HubApiTarget& t, std::string path, json body, bool send_proof) {
    return runtime_.block_on(hub_authenticated_post(t, std::move(path), std::move(body), send_proof));
  }
  json requests() const { return cloud_.log({{"kind", "http"}}); }
  void route(json responses, std::string path = "/api/wms/test/echo") {
    cloud_.clear_routes();
    cloud_.add_route({{"method", "POST"}, {"path", path}, {"responses", std::move(responses)}});
  }
  void fault(json effect) {
    cloud_.clear_faults();
    effect["path"] = "/rest/v1/{table}";
    cloud_.add_fault(effect);
  }

  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  FakeCloud cloud_;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(LumetraCloudTest, TableUrlIgnoresTrailingAndLeadingSlashes) {
  for (const std::string& base : {cloud_.base_url(), cloud_.base_url() + "/", cloud_.base_url() + "///"}) {
    for (const char* table : {"camera_status_scratch", "/camera_status_scratch"}) {
      SCOPED_TRACE(base + " " + table);
      cloud_.clear_log();
      const LumetraRestClient c = rest(base);
      EXPECT_EQ(c.base_url, cloud_.base_url());
      const auto rows = call(c, "GET", table, "?select=state");
      ASSERT_TRUE(rows) << rows.error().text;
      EXPECT_EQ(*rows, json::array());
      const json seen = requests();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0]["path"], "/rest/v1/camera_status_scratch");
      EXPECT_EQ(seen[0]["query"], "select=state");
    }
  }
}

TEST_F(LumetraCloudTest, TableHeadersAndUpsert) {
  const LumetraRestClient c = rest();
  const std::vector<std::string> ours = {"apikey", "authorization", "content-type", "prefer"};
  EXPECT_EQ(lumetra_rest_headers(c), (net::HttpHeaders{{"apikey", cloud_.anon_key()},
                                                       {"Authorization", "Bearer " + cloud_.anon_key()},
                                                       {"Content-Type", "application/json"}}));

  ASSERT_TRUE(call(c, "GET", "camera_status_scratch"));
  json seen = requests().back();
  EXPECT_EQ(order_of(seen, ours), (std::vector<std::string>{"apikey", "authorization", "content-type"}));
  EXPECT_EQ(header_of(seen, "authorization"), "Bearer " + cloud_.anon_key());

  // A write without a Prefer sends none: the backend answers 201 with no body, which reads as null.
  const auto inserted = call(c, "POST", "camera_status_scratch", "", std::nullopt,
                             json{{"hub_id", "h"}, {"camera_id", "c"}, {"state", "a"}});
  ASSERT_TRUE(inserted) << inserted.error().text;
  EXPECT_EQ(*inserted, json(nullptr));
  EXPECT_EQ(order_of(requests().back(), ours), (std::vector<std::string>{"apikey", "authorization", "content-type"}));

  const auto merged = runtime_.block_on(lumetra_rest_upsert(c, "camera_status_scratch", "hub_id,camera_id",
                                                            json{{"hub_id", "h"}, {"camera_id", "c"}, {"state", "b"}}));
  ASSERT_TRUE(merged) << merged.error().text;
  EXPECT_EQ(*merged, json::parse(R"([{"hub_id":"h","camera_id":"c","state":"b"}])"));
  seen = requests().back();
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["query"], "on_conflict=hub_id,camera_id");
  EXPECT_EQ(order_of(seen, ours), ours);
  EXPECT_EQ(header_of(seen, "prefer"), "resolution=merge-duplicates,return=representation");
  EXPECT_EQ(json::parse(seen["body"].get<std::string>()), json::parse(R"({"camera_id":"c","hub_id":"h","state":"b"})"));
}

TEST_F(LumetraCloudTest, TableReplies) {
  const LumetraRestClient c = rest();
  const std::string cjk = repeat("冲", 400);
  const struct {
    const char* name;
    json effect;
    std::optional<json> value;
    std::string error_start;
    std::size_t detail_chars = 0;  // characters after the start, when checked
  } cases[] = {
      {"204 without body", {{"status", 204}}, json(nullptr), "", 0},
      {"blank 200", {{"status", 200}, {"text", " \n\t "}}, json(nullptr), "", 0},
      {"409 with 400 CJK characters", {{"status", 409}, {"text", cjk}}, std::nullopt, "Supabase 409 Conflict: ", 300},
      {"unregistered status",
       {{"status", 599}, {"text", "x"}},
       std::nullopt,
       "Supabase 599 <unknown status code>: x",
       0},
      {"not JSON", {{"status", 200}, {"text", "<html>"}}, std::nullopt, "响应 JSON 解析失败：", 0},
      {"dropped mid body",
       {{"status", 200}, {"json", json::array({{{"k", repeat("v", 4000)}}})}, {"drop", "mid_body"}},
       std::nullopt,
       "读取响应失败：",
       0},
      // Rows are read as they come: what is no list is not read on.
      {"an object, no rows", {{"status", 200}, {"json", {{"k", repeat("v", 4000)}}}}, json(nullptr), "", 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    fault(t.effect);
    const auto reply = call(c, "GET", "camera_status_scratch", "?select=state");
    if (t.value) {
      ASSERT_TRUE(reply) << reply.error().text;
      EXPECT_EQ(*reply, *t.value);
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().text, StartsWith(t.error_start));
    if (t.detail_chars) {
      EXPECT_EQ(chars_of(reply.error().text), chars_of(t.error_start) + t.detail_chars);
      EXPECT_EQ(reply.error().text, t.error_start + repeat("冲", 300));
    }
  }

  const LumetraRestClient nowhere = rest("https://127.0.0.1:" + std::to_string(testing::free_port()));
  const auto closed = call(nowhere, "GET", "camera_status_scratch");
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().text, StartsWith("HTTP 请求失败："));
  EXPECT_GT(chars_of(closed.error().text), chars_of("HTTP 请求失败："));
}

TEST_F(LumetraCloudTest, ControlCharactersInHeaderValuesSendNothing) {
  cloud_.clear_log();
  const std::string bad_key = cloud_.anon_key() + "\nx-forged: 1";
  const auto refused = call(rest("", bad_key), "GET", "camera_status_scratch");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "HTTP 请求失败：apikey 含非法字符");
  const auto bad_prefer = call(rest(), "GET", "camera_status_scratch", "", std::string("return=minimal\r\nx: y"));
  ASSERT_FALSE(bad_prefer);
  EXPECT_THAT(bad_prefer.error().text, StartsWith("HTTP 请求失败："));

  for (const auto& [what, change] : std::vector<std::pair<std::string, std::function<void(HubApiTarget&)>>>{
           {"bearer", [](HubApiTarget& t) { t.bearer += "\r\n"; }},
           {"hub id", [](HubApiTarget& t) { t.hub_id = "hub\x7f"; }},
           {"proof", [](HubApiTarget& t) { t.device_proof = "p\x01"; }}}) {
    HubApiTarget t = target();
    change(t);
    const auto posted = post(t, "/api/wms/test/echo", json::object(), true);
    ASSERT_FALSE(posted) << what;
    EXPECT_EQ(posted.error().text, "机器通道请求失败：请求头含非法字符") << what;
  }
  EXPECT_EQ(requests(), json::array());
}

TEST_F(LumetraCloudTest, HubPostHeaders) {
  route(json::array({{{"json", {{"ok", true}, {"n", 1}}}}}));
  const std::vector<std::string> ours = {"authorization",      "content-type", "x-hub-id",
                                         "x-hub-device-proof", "x-hub-row-id", "apikey"};
  const struct {
    const char* name;
    std::optional<std::string> proof;
    bool send_proof;
    bool proof_sent;
  } cases[] = {
      {"no proof held, asked", std::nullopt, true, false},
      {"empty proof, asked", std::string(), true, false},
      {"proof held, not asked", std::string("proof-1"), false, false},
      {"proof held, asked", std::string("proof-1"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_log();
    const auto reply = post(target(c.proof), "/api/wms/test/echo", json{{"b", 2}, {"a", 1}}, c.send_proof);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(*reply, json::parse(R"({"ok":true,"n":1})"));
    const json seen = requests().back();
    EXPECT_EQ(seen["path"], "/api/wms/test/echo");
    EXPECT_EQ(seen["body"], R"({"a":1,"b":2})");
    std::vector<std::string> expected = {"authorization", "content-type", "x-hub-id"};
    if (c.proof_sent) expected.push_back("x-hub-device-proof");
    EXPECT_EQ(order_of(seen, ours), expected);
    EXPECT_EQ(header_of(seen, "authorization"), "Bearer " + cloud_.anon_key());
    EXPECT_EQ(header_of(seen, "x-hub-id"), "hub-1");
    if (c.proof_sent) EXPECT_EQ(header_of(seen, "x-hub-device-proof"), "proof-1");
  }
}

TEST_F(LumetraCloudTest, HubPostReplies) {
  const std::string padding = repeat("机", 300);
  const struct {
    const char* name;
    json response;
    std::string error;  // whole text; empty: success
  } cases[] = {
      {"ok as a text", {{"json", {{"ok", "true"}}}}, R"(机器通道回执异常：{"ok":"true"})"},
      {"ok false", {{"json", {{"ok", false}}}}, R"(机器通道回执异常：{"ok":false})"},
      {"array", {{"json", json::array()}}, "机器通道回执异常：[]"},
      {"empty object", {{"json", json::object()}}, "机器通道回执异常：{}"},
      {"long refusal",
       {{"text", R"({"ok":false,"pad":")" + padding + "\"}"}, {"headers", {{"Content-Type", "application/json"}}}},
       "机器通道回执异常：" + std::string(text::first_chars(R"({"ok":false,"pad":")" + padding, 200))},
      {"500",
       {{"status", 500}, {"text", padding}},
       "机器通道被拒 500 Internal Server Error：" + std::string(text::first_chars(padding, 200))},
      {"not JSON", {{"text", "<html>oops"}}, "机器通道响应解析失败："},
      {"dropped mid body",
       {{"json", {{"ok", true}, {"pad", repeat("p", 4000)}}}, {"drop", "mid_body"}},
       "机器通道响应读取失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route(json::array({c.response}));
    const auto reply = post(target(), "/api/wms/test/echo", json::object(), false);
    ASSERT_FALSE(reply);
    if (c.error.ends_with("：")) {
      EXPECT_THAT(reply.error().text, StartsWith(c.error));
    } else {
      EXPECT_EQ(reply.error().text, c.error);
    }
    EXPECT_THAT(reply.error().text, Not(HasSubstr(cloud_.anon_key())));
  }

  const auto closed = post(target(std::nullopt, "https://127.0.0.1:" + std::to_string(testing::free_port())),
                           "/api/wms/test/echo", json::object(), false);
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().text, StartsWith("机器通道请求失败："));
  EXPECT_GT(chars_of(closed.error().text), chars_of("机器通道请求失败："));
}

// ---- Replies as large as a hostile cloud makes them ----

// Of a reply parsed whole, `[{},{},…]` costs some thirty times its length: 24 MiB of it would
// take this process some 800 MiB.
constexpr std::size_t kHugeReplyBytes = 24 * 1024 * 1024;
constexpr std::size_t kPeakBoundKib = 256 * 1024;
constexpr std::size_t kKeptBoundKib = 64 * 1024;
const json kHugeReply = {{"empty_object_list_bytes", kHugeReplyBytes}};

void expect_bounded(const testing::RssCost& cost) {
  EXPECT_LE(cost.peak_over_kib, kPeakBoundKib) << "peak over the level before";
  EXPECT_LE(cost.kept_kib, kKeptBoundKib) << "kept after the call";
}

// One huge reply to each class of call costs at most its bound, a write's and a claim's is a read
// failure with a short text and a read keeps the rows it may, and the next sane reply is served.
TEST_F(LumetraCloudTest, AHugeReplyCostsNoMoreThanItsUseAndTheNextRoundWorks) {
  const LumetraRestClient c = rest();
  const LogCapture log = LogCapture::of_target("corvane_core::lumetra::cloud");
  const json status_row = {{"hub_id", "h"}, {"camera_id", "c"}, {"state", "recording"}};

  // A status row's upsert, as the recorder's status row goes.
  cloud_.add_fault({{"method", "POST"},
                    {"path", "/rest/v1/camera_status_scratch"},
                    {"times", 1},
                    {"empty_object_list_bytes", kHugeReplyBytes}});
  testing::RssMeter write_meter("self");
  const auto written =
      runtime_.block_on(lumetra_rest_upsert(c, "camera_status_scratch", "hub_id,camera_id", status_row));
  {
    SCOPED_TRACE("a write's reply");
    expect_bounded(write_meter.cost());
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text,
            fmt::format("读取响应失败：response body exceeds {} bytes", cloud::kMinWriteReplyBytes));
  const auto rewritten =
      runtime_.block_on(lumetra_rest_upsert(c, "camera_status_scratch", "hub_id,camera_id", status_row));
  ASSERT_TRUE(rewritten) << rewritten.error().text;
  EXPECT_EQ(*rewritten, json::array({status_row}));

  // A session claim on the machine channel.
  const std::string claim_path = "/api/wms/lumetra/sessions/claim";
  const json sessions = json::array({{{"session_id", "s1"}, {"window_id", "w1"}, {"expires_at", ""}}});
  route(json::array({kHugeReply, {{"json", {{"ok", true}, {"sessions", sessions}}}}}), claim_path);
  testing::RssMeter claim_meter("self");
  const auto claimed = post(target(), claim_path, json{{"mode", "stream"}}, false);
  {
    SCOPED_TRACE("a claim's reply");
    expect_bounded(claim_meter.cost());
  }
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().text, "机器通道响应读取失败：response body exceeds 1048576 bytes");
  const auto reclaimed = post(target(), claim_path, json{{"mode", "stream"}}, false);
  ASSERT_TRUE(reclaimed) << reclaimed.error().text;
  EXPECT_EQ(reclaimed->at("sessions"), sessions);

  // A table read, as the camera lookup goes: the first 1000 rows are kept, the rest is told.
  cloud_.add_fault({{"method", "GET"},
                    {"path", "/rest/v1/camera_status_scratch"},
                    {"times", 1},
                    {"empty_object_list_bytes", kHugeReplyBytes}});
  testing::RssMeter read_meter("self");
  const auto read = call(c, "GET", "camera_status_scratch", "?select=state");
  {
    SCOPED_TRACE("a read's reply");
    expect_bounded(read_meter.cost());
  }
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, json(std::vector<json>(cloud::kMaxCloudRows, json::object())));
  EXPECT_THAT(log.tagged(), ::testing::Contains(HasSubstr("lumetra: 云端表 camera_status_scratch 的回复超过 1000 行")));
  const auto reread = call(c, "GET", "camera_status_scratch", "?select=state");
  ASSERT_TRUE(reread) << reread.error().text;
  EXPECT_EQ(*reread, json::parse(R"([{"state":"recording"}])"));
}

// The sound replies of the same calls are read whatever their size: a claim handing out many
// sessions, a write whose representation passes 1 MiB, and a thousand rows of 8 KiB each.
TEST_F(LumetraCloudTest, LargeSoundRepliesAreRead) {
  // A roomy time-out: the fake checks each row of a large write against every other.
  const LumetraRestClient c = lumetra_http_client(cloud_.base_url(), cloud_.anon_key(), "org-1",
                                                  LumetraClientOptions{.timeout = std::chrono::minutes{5}});
  json sessions = json::array();
  for (int i = 0; i < 200; ++i) {
    sessions.push_back({{"session_id", fmt::format("s{}", i)},
                        {"window_id", fmt::format("w{}", i)},
                        {"watermark", {{"text", repeat("trace ", 20)}}},
                        {"expires_at", "2030-01-01T00:00:00Z"}});
  }
  const std::string claim_path = "/api/wms/lumetra/sessions/claim";
  route(json::array({{{"json", {{"ok", true}, {"sessions", sessions}}}}}), claim_path);
  const auto claimed = post(target(), claim_path, json{{"mode", "stream"}}, false);
  ASSERT_TRUE(claimed) << claimed.error().text;
  EXPECT_EQ(claimed->at("sessions"), sessions);

  json rows = json::array();
  for (int i = 0; i < 1500; ++i) {
    rows.push_back({{"hub_id", "h"}, {"camera_id", fmt::format("c{:04}", i)}, {"state", repeat("s", 800)}});
  }
  ASSERT_GT(rows.dump().size(), cloud::kMinWriteReplyBytes);
  const auto written = runtime_.block_on(lumetra_rest_upsert(c, "camera_status_scratch", "hub_id,camera_id", rows));
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(written->size(), rows.size());

  cloud_.delete_rows("camera_status_scratch", json::object());
  json wide = json::array();
  for (int i = 0; i < 1000; ++i) {
    wide.push_back({{"hub_id", "h"}, {"camera_id", fmt::format("c{:04}", i)}, {"state", repeat("w", 8 * 1024)}});
  }
  cloud_.insert_rows("camera_status_scratch", wide);
  const auto read = call(c, "GET", "camera_status_scratch", "?select=hub_id,camera_id,state");
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, wide);
}

// ---- API base resolution ----

config::CloudSection cloud_section(std::optional<std::string> api_base, std::optional<std::string> row = "row-1",
                                   std::string key = "anon") {
  config::CloudSection s;
  s.supabase_url = "https://backend.example";
  s.supabase_anon_key = std::move(key);
  s.organization_id = "org-1";
  s.hub_row_id = std::move(row);
  s.api_base = std::move(api_base);
  return s;
}

// "LEVEL message" of the lines this area wrote (the pipeline adds its own start line).
std::vector<std::string> lumetra_lines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.tagged()) {
    if (line.find(" lumetra: ") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string brand_host(std::string_view brand, std::string_view sub = "wms.") {
  return std::string(sub) + std::string(env::brand_web_domain(brand).value());
}

TEST(ResolveWmsApiBase, NoTargetWithoutRowOrKey) {
  LogCapture log;
  const std::string valid = "https://" + brand_host("quillory");
  EXPECT_EQ(resolve_wms_api_base(cloud_section(valid, std::nullopt), "quillory"), std::nullopt);
  EXPECT_EQ(resolve_wms_api_base(cloud_section(valid, " \t "), "quillory"), std::nullopt);
  EXPECT_EQ(resolve_wms_api_base(cloud_section(valid, "row-1", ""), "quillory"), std::nullopt);
  log.stop();
  EXPECT_EQ(lumetra_lines(log), std::vector<std::string>{});
}

TEST(ResolveWmsApiBase, ChoosesStoredOrDerivedBase) {
  const std::string derived = env::normalize_api_base(cloud::built_in_default_api_base()).value();
  const std::string quillory = "https://" + brand_host("quillory");
  const std::string tavrin = "https://" + brand_host("tavrin");
  const std::string local = "http://localhost:" + std::to_string(testing::free_port());
  const struct {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> brand;
    std::string chosen;
    std::string level;  // of the one line written; empty: none
    std::string line;
  } cases[] = {
      {"valid stored base", quillory + "/", "quillory", quillory, "", ""},
      {"main domain under another brand", quillory, "tavrin", quillory, "", ""},
      {"another brand's domain, known brand", tavrin, "quessel", derived, "WARN",
       "lumetra: 存量 api_base 品牌与本 Hub 不一致（host " + brand_host("tavrin") + "），机器通道回落推导基址 " +
           derived + "（品牌 Some(\"quessel\")）"},
      {"another brand's domain, no brand", tavrin, std::nullopt, tavrin, "", ""},
      {"localhost over http with a trailing slash", local + "/", "quillory", local, "", ""},
      {"user information", "https://ops:hunter2@" + brand_host("quillory") + "/", std::nullopt, derived, "WARN",
       "lumetra: 存量 api_base 未过校验（host " + brand_host("quillory") + "），机器通道回落推导基址 " + derived +
           "（品牌 None）"},
      {"absent", std::nullopt, "tavrin", derived, "INFO",
       "lumetra: 云端未下发 api_base，机器通道启用推导基址 " + derived + "（品牌 Some(\"tavrin\")）"},
      {"blank", std::string("  "), std::nullopt, derived, "INFO",
       "lumetra: 云端未下发 api_base，机器通道启用推导基址 " + derived + "（品牌 None）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const auto t = resolve_wms_api_base(cloud_section(c.stored, " row-1 "), c.brand);
    log.stop();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->api_base, c.chosen);
    EXPECT_EQ(t->bearer, "anon");
    EXPECT_EQ(t->hub_id, " row-1 ");
    EXPECT_EQ(t->device_proof, std::nullopt);
    EXPECT_TRUE(t->pool);
    EXPECT_EQ(lumetra_lines(log),
              c.level.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.level + " " + c.line});
    EXPECT_THAT(log.text(), Not(HasSubstr("hunter2")));
    EXPECT_THAT(log.text(), Not(HasSubstr("ops")));
  }
}

TEST(ResolveWmsApiBase, UnusableDerivedBaseGivesNoTarget) {
  const ResolveOptions refused{.derived_base = std::string("ftp://derived.example")};
  EXPECT_EQ(resolve_wms_api_base(cloud_section(std::nullopt), std::nullopt, refused), std::nullopt);
  // A stored base that is used needs no derived one.
  const std::string quillory = "https://" + brand_host("quillory");
  ASSERT_TRUE(resolve_wms_api_base(cloud_section(quillory), std::nullopt, refused));

  const LumetraCloudContext context = build_lumetra_cloud_context(cloud_section(std::nullopt), std::nullopt, refused);
  EXPECT_EQ(context.hub_row_id, "row-1");
  EXPECT_FALSE(context.hub_api);
}

TEST(BuildLumetraCloudContext, BundlesTheClients) {
  config::CloudSection s = cloud_section("https://" + brand_host("quillory"), std::nullopt);
  s.supabase_url = "https://backend.example//";
  const LumetraCloudContext without_row = build_lumetra_cloud_context(s, std::string("quillory"));
  EXPECT_EQ(without_row.hub_row_id, "");
  EXPECT_FALSE(without_row.hub_api);
  EXPECT_EQ(without_row.rest.base_url, "https://backend.example");
  EXPECT_EQ(without_row.rest.anon_key, "anon");
  EXPECT_EQ(without_row.rest.org_id, "org-1");
  EXPECT_EQ(without_row.rest.total_timeout, kLumetraCallTimeout);

  s.hub_row_id = "row-9";
  const LumetraCloudContext with_row =
      build_lumetra_cloud_context(s, std::string("quillory"), ResolveOptions{.timeout = std::chrono::seconds{3}});
  EXPECT_EQ(with_row.hub_row_id, "row-9");
  ASSERT_TRUE(with_row.hub_api);
  EXPECT_EQ(with_row.hub_api->api_base, "https://" + brand_host("quillory"));
  EXPECT_EQ(with_row.hub_api->timeout, std::chrono::seconds{3});
  EXPECT_EQ(with_row.rest.total_timeout, std::chrono::seconds{3});
}

TEST(ApiBaseHost, Table) {
  const struct {
    const char* text;
    const char* host;
  } cases[] = {
      {"https://ops:pw@WMS.Example.COM:8443/api/x?q=1#f", "wms.example.com"},
      {"https://a@b@Host.example/p", "host.example"},
      {"wms.example.com/api", "wms.example.com"},
      {"http://localhost:3000", "localhost"},
      {"https://host.example?x=@evil", "host.example"},
      {"", "(无法解析)"},
      {"https://", "(无法解析)"},
      {"https://:443/", "(无法解析)"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_base_host(c.text), c.host) << c.text;
}

TEST(FirstRowId, Table) {
  const struct {
    const char* reply;
    std::optional<std::string> id;
  } cases[] = {
      {R"([{"id":"a"},{"id":"b"}])", "a"},
      {R"([{"id":" a "}])", " a "},
      {R"([{"id":"  "}])", std::nullopt},
      {R"([{"id":5}])", std::nullopt},
      {R"([{"name":"x"}])", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"id":"a"})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_row_id(json::parse(c.reply)), c.id) << c.reply;
}

}  // namespace
}  // namespace corvane::lumetra
