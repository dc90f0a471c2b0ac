// The pack-video hub API endpoints, signed-URL transfers and fetch-request row calls against the
// fake cloud over TLS: bodies and headers as the fake saw them, reply shaping, failure texts.
#include "core/lumetra/cloud_api/lumetra_hub_api.hpp"

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/text.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/hub_api_target.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::lumetra {
namespace {

using nlohmann::json;
using testing::FakeCloud;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using ::testing::StartsWith;

const json kFetchRequestsWithoutMode = json::parse(R"({
  "table": "pack_video_fetch_requests",
  "columns": [
    {"name": "id", "type": "text", "default": "uuid"},
    {"name": "hub_id", "type": "text"},
    {"name": "window_id", "type": "text"},
    {"name": "status", "type": "text", "nullable": false, "default": {"value": "awaiting_hub"}},
    {"name": "created_at", "type": "timestamptz", "nullable": false, "default": "now"},
    {"name": "error", "type": "text"},
    {"name": "completed_at", "type": "timestamptz"}],
  "primary_key": ["id"]})");

std::optional<std::string> header_of(const json& entry, std::string_view name) {
  for (const json& h : entry["headers"]) {
    std::string n = h[0].get<std::string>();
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == name) return h[1].get<std::string>();
  }
  return std::nullopt;
}

std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

class LumetraHubApiTest : public ::testing::Test {
 protected:
  HubApiTarget target(std::optional<std::string> proof = std::nullopt) const {
    return testing::fake_hub_api_target(cloud_, std::move(proof));
  }
  LumetraRestClient rest() const { return lumetra_http_client(cloud_.base_url(), cloud_.anon_key(), "org-1"); }
  void route(std::string method, std::string path, json responses) const {
    cloud_.add_route({{"method", std::move(method)}, {"path", std::move(path)}, {"responses", std::move(responses)}});
  }
  json requests(json match = json::object()) const {
    match["kind"] = "http";
    return cloud_.log(match);
  }
  template <class T>
  auto run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  FakeCloud cloud_;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(LumetraHubApiTest, LiveViewStatusSendsOnlyGivenMembers) {
  route("POST", "/api/wms/lumetra/sessions/live/status", json::array({{{"json", {{"ok", true}}}}}));
  const struct {
    const char* name;
    std::optional<std::string> error;
    std::optional<std::uint64_t> bytes;
    std::optional<std::string> ice;
    const char* body;
  } cases[] = {
      {"two members", std::nullopt, std::nullopt, std::nullopt, R"({"sessionId":"s1","status":"active"})"},
      {"bytes sent 0", std::nullopt, 0, std::nullopt, R"({"bytesSent":0,"sessionId":"s1","status":"active"})"},
      {"all", std::string("LIVE_FAILED"), UINT64_MAX, std::string("relay"),
       R"({"bytesSent":18446744073709551615,"error":"LIVE_FAILED","icePath":"relay","sessionId":"s1","status":"active"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_log();
    const auto reply = run(post_live_view_status(target("proof-1"), "s1", "active", c.error, c.bytes, c.ice));
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(*reply, (json{{"ok", true}}));
    const json seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["body"], c.body);
    EXPECT_EQ(header_of(seen[0], "x-hub-device-proof"), std::nullopt);
  }
  cloud_.clear_routes();
  route("POST", "/api/wms/lumetra/sessions/live/status", json::array({{{"status", 409}, {"text", "gone"}}}));
  const auto refused = run(post_live_view_status(target(), "s1", "ended", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "机器通道被拒 409 Conflict：gone");
}

TEST_F(LumetraHubApiTest, LiveSignalPollSendsTheChannelHeadersOnlyAndEncodesTheSession) {
  const std::string session = "s 1&after=9/é+";
  cloud_.set_session_status(session, "active");
  cloud_.push_live_signal(session, "offer", {{"sdp", "v=0"}});
  const auto first = run(fetch_live_signals(target("proof-1"), session, 0));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(
      *first,
      json::parse(
          R"({"ok":true,"session_status":"active","signals":[{"seq":1,"kind":"offer","payload":{"sdp":"v=0"}}]})"));
  const auto last = run(fetch_live_signals(target(), session, UINT64_MAX));
  ASSERT_TRUE(last) << last.error().text;
  EXPECT_EQ((*last)["signals"], json::array());

  const json seen = requests({{"method", "GET"}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/api/wms/lumetra/sessions/live/signal");
  EXPECT_EQ(seen[0]["query"], "sessionId=s%201%26after%3D9%2F%C3%A9%2B&after=0");
  EXPECT_EQ(seen[1]["query"], "sessionId=s%201%26after%3D9%2F%C3%A9%2B&after=18446744073709551615");
  for (const json& entry : seen) {
    std::vector<std::string> names;
    for (const json& h : entry["headers"]) {
      std::string name = h[0].get<std::string>();
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "authorization" || name.starts_with("x-") || name == "content-type" || name == "apikey") {
        names.push_back(name);
      }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"authorization", "x-hub-id"}));
    EXPECT_EQ(header_of(entry, "authorization"), "Bearer " + cloud_.anon_key());
    EXPECT_EQ(header_of(entry, "x-hub-id"), "hub-1");
    EXPECT_EQ(entry["body_size"], 0);
  }

  HubApiTarget forged = target();
  forged.hub_id = "hub-1\r\nx-forged: 1";
  const auto refused = run(fetch_live_signals(forged, session, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "机器通道请求失败：请求头含非法字符");
  EXPECT_EQ(requests({{"method", "GET"}}).size(), 2u);
}

TEST_F(LumetraHubApiTest, LiveSignalPollReplies) {
  const std::string cjk = repeat("信", 300);
  const auto latin1 = [](std::string charset) {
    return json{{"base64", base64_encode(std::string("{\"ok\":true,\"n\":\"caf\xe9\"}"))},
                {"headers", {{"Content-Type", "application/json; charset=" + charset}}}};
  };
  const struct {
    const char* name;
    json response;
    std::optional<json> value;  // success
    std::string error;          // the whole text, or its start when it ends with "："
  } cases[] = {
      {"ok true without signals", {{"json", {{"ok", true}}}}, json{{"ok", true}}, ""},
      {"a declared charset", latin1("ISO-8859-1"), json{{"ok", true}, {"n", "café"}}, ""},
      {"ok false",
       {{"text", R"({"ok":false,"error":"no session"})"}},
       std::nullopt,
       R"(机器通道回执异常：{"ok":false,"error":"no session"})"},
      {"503 with 300 characters",
       {{"status", 503}, {"text", cjk}},
       std::nullopt,
       "机器通道被拒 503 Service Unavailable：" + repeat("信", 200)},
      {"empty 200", {{"text", ""}}, std::nullopt, "机器通道响应解析失败："},
      {"not JSON", {{"text", "<html>"}}, std::nullopt, "机器通道响应解析失败："},
      {"an unknown charset", latin1("x-no-such-charset"), std::nullopt, "机器通道响应读取失败："},
      {"over 1 MiB",
       {{"json", {{"ok", true}, {"pad", repeat("p", 1024 * 1024)}}}},
       std::nullopt,
       "机器通道响应读取失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_faults();
    json fault = c.response;
    fault["method"] = "GET";
    fault["path"] = "/api/wms/lumetra/sessions/live/signal";
    cloud_.add_fault(fault);
    const auto reply = run(fetch_live_signals(target(), "s1", 3));
    if (c.value) {
      ASSERT_TRUE(reply) << reply.error().text;
      EXPECT_EQ(*reply, *c.value);
      continue;
    }
    ASSERT_FALSE(reply);
    if (c.error.ends_with("：")) {
      EXPECT_THAT(reply.error().text, StartsWith(c.error));
      EXPECT_GT(reply.error().text.size(), c.error.size());
    } else {
      EXPECT_EQ(reply.error().text, c.error);
    }
  }
}

TEST_F(LumetraHubApiTest, LiveSignalPostBody) {
  cloud_.set_session_status("s1", std::nullopt);
  const auto reply =
      run(post_live_signal(target("proof-1"), "s1", "answer", {{"sdp", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"}}));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(*reply, (json{{"ok", true}}));
  const json seen = requests({{"method", "POST"}});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/wms/lumetra/sessions/live/signal");
  EXPECT_EQ(seen[0]["body"],
            R"({"kind":"answer","payload":{"sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"},"sessionId":"s1"})");
  EXPECT_EQ(header_of(seen[0], "x-hub-device-proof"), std::nullopt);
  EXPECT_EQ(cloud_.live_session("s1")["posted"].size(), 1u);

  const auto unknown = run(post_live_signal(target(), "nobody", "answer", {{"sdp", "v=0"}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, R"(机器通道被拒 404 Not Found：{"ok":false,"error":"session not found"})");
}

TEST_F(LumetraHubApiTest, LiveSessionStatusBodiesAndProof) {
  const std::string path = "/api/wms/vision/live-sessions/hub/status";
  route("POST", path, json::array({{{"json", {{"ok", true}, {"seen", 1}}}}}));
  const struct {
    const char* name;
    std::string session;
    std::string outcome;
    std::optional<std::string> fail_code;
    std::optional<std::string> end_reason;
    std::optional<json> detail;
    std::optional<std::string> proof;
    const char* body;
  } cases[] = {
      {"active and nothing else", "s1", "active", std::nullopt, std::nullopt, std::nullopt, "proof-1",
       R"({"end_reason":null,"fail_code":null,"outcome":"active","session_id":"s1"})"},
      {"failed with a detail, no proof", "s1", "failed", "LIVE_START_TIMEOUT", "start_failed",
       json{{"watchdog", "hub_local"}, {"waited_secs", 120}}, std::nullopt,
       R"({"end_reason":"start_failed","fail_code":"LIVE_START_TIMEOUT","fail_detail":{"waited_secs":120,"watchdog":"hub_local"},"outcome":"failed","session_id":"s1"})"},
      {"a null detail is still sent, an empty proof is not", "s1", "failed", "LIVE_DISABLED", std::nullopt,
       json(nullptr), "",
       R"({"end_reason":null,"fail_code":"LIVE_DISABLED","fail_detail":null,"outcome":"failed","session_id":"s1"})"},
      {"a session id stays body data", "a/../b?x=1&y", "active", std::nullopt, std::nullopt, std::nullopt, "proof-1",
       R"({"end_reason":null,"fail_code":null,"outcome":"active","session_id":"a/../b?x=1&y"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_log();
    const auto reply =
        run(post_live_session_status(target(c.proof), c.session, c.outcome, c.fail_code, c.end_reason, c.detail));
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(*reply, (json{{"ok", true}, {"seen", 1}}));
    const json seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], path);
    EXPECT_EQ(seen[0]["query"], "");
    EXPECT_EQ(seen[0]["body"], c.body);
    EXPECT_EQ(header_of(seen[0], "authorization"), "Bearer " + cloud_.anon_key());
    EXPECT_EQ(header_of(seen[0], "x-hub-id"), "hub-1");
    EXPECT_EQ(header_of(seen[0], "x-hub-device-proof"),
              c.proof && !c.proof->empty() ? c.proof : std::optional<std::string>());
  }
}

TEST_F(LumetraHubApiTest, LiveSessionStatusFailures) {
  const std::string path = "/api/wms/vision/live-sessions/hub/status";
  const std::string cjk = repeat("机", 300);
  const struct {
    const char* name;
    json response;
    std::string error;  // the whole text, or its start when `prefix_only`
    bool prefix_only = false;
  } cases[] = {
      {"503 with 300 CJK characters",
       {{"status", 503}, {"text", cjk}},
       "机器通道被拒 503 Service Unavailable：" + repeat("机", 200)},
      {"403", {{"status", 403}, {"text", "denied"}}, "机器通道被拒 403 Forbidden：denied"},
      {"ok false", {{"json", {{"ok", false}}}}, R"(机器通道回执异常：{"ok":false})"},
      {"no ok member", {{"json", {{"done", true}}}}, R"(机器通道回执异常：{"done":true})"},
      {"not JSON", {{"text", "<html>"}}, "机器通道响应解析失败：", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_routes();
    route("POST", path, json::array({c.response}));
    const auto reply =
        run(post_live_session_status(target("proof-1"), "s1", "active", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_FALSE(reply);
    if (c.prefix_only) {
      EXPECT_THAT(reply.error().text, StartsWith(c.error));
    } else {
      EXPECT_EQ(reply.error().text, c.error);
    }
  }
  HubApiTarget closed = target("proof-1");
  closed.api_base = "https://127.0.0.1:" + std::to_string(testing::free_port());
  const auto unreachable =
      run(post_live_session_status(closed, "s1", "failed", "LIVE_DISABLED", "live_disabled", std::nullopt));
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().text, StartsWith("机器通道请求失败："));
  EXPECT_THAT(unreachable.error().text, Not(HasSubstr("proof-1")));
  EXPECT_THAT(unreachable.error().text, Not(HasSubstr(cloud_.anon_key())));
}

TEST_F(LumetraHubApiTest, VisionLiveSessionList) {
  const json sessions =
      json::parse(R"([{"id":"a","status":"active","extra":{"x":1}},{"id":"b","status":"ended"},"odd"])");
  const struct {
    const char* name;
    json reply;
    std::vector<json> expected;
  } cases[] = {
      {"sessions listed", {{"ok", true}, {"sessions", sessions}}, {sessions[0], sessions[1], sessions[2]}},
      {"no sessions member", {{"ok", true}}, {}},
      {"sessions an object", {{"ok", true}, {"sessions", {{"id", "a"}}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_routes();
    cloud_.clear_log();
    route("POST", "/api/wms/vision/live-sessions/hub/list", json::array({{{"json", c.reply}}}));
    const auto listed = run(list_vision_live_sessions(target("proof-1"), {"b", "a&b"}));
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_EQ(*listed, c.expected);
    const json seen = requests().back();
    EXPECT_EQ(seen["body"], R"({"ids":["b","a&b"]})");
    EXPECT_EQ(header_of(seen, "x-hub-device-proof"), "proof-1");
  }
  const auto none = run(list_vision_live_sessions(target(), {}));
  ASSERT_TRUE(none);
  EXPECT_EQ(requests().back()["body"], R"({"ids":[]})");
  EXPECT_EQ(header_of(requests().back(), "x-hub-device-proof"), std::nullopt);
}

TEST_F(LumetraHubApiTest, KeyframeDownloadSigning) {
  const struct {
    const char* name;
    json reply;
    std::optional<std::vector<KeyframeDownloadItem>> items;
    std::string error;
  } cases[] = {
      {"empty items", {{"ok", true}, {"items", json::array()}}, std::vector<KeyframeDownloadItem>{}, ""},
      {"item without expiry",
       {{"ok", true}, {"items", {{{"keyframeId", "k"}, {"objectKey", "o"}, {"downloadUrl", "https://d/k?sig=1"}}}}},
       std::vector<KeyframeDownloadItem>{{"k", "o", "https://d/k?sig=1", std::nullopt}},
       ""},
      {"item without URL",
       {{"ok", true}, {"items", {{{"keyframeId", "k"}, {"objectKey", "o"}}}}},
       std::nullopt,
       "快照图下载签发响应解析失败：missing field `downloadUrl`"},
      {"no items", {{"ok", true}}, std::nullopt, "快照图下载签发响应解析失败：invalid type: null, expected a sequence"},
      {"refused", {{"ok", false}}, std::nullopt, R"(机器通道回执异常：{"ok":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_routes();
    route("POST", "/api/wms/lumetra/keyframes/sign-download", json::array({{{"json", c.reply}}}));
    const auto signed_items = run(sign_keyframe_download(target("proof-1"), "w-1"));
    if (c.items) {
      ASSERT_TRUE(signed_items) << signed_items.error().text;
      EXPECT_EQ(*signed_items, *c.items);
    } else {
      ASSERT_FALSE(signed_items);
      EXPECT_EQ(signed_items.error().text, c.error);
    }
    const json seen = requests().back();
    EXPECT_EQ(seen["body"], R"({"windowId":"w-1"})");
    EXPECT_EQ(header_of(seen, "x-hub-device-proof"), std::nullopt);
  }
}

TEST_F(LumetraHubApiTest, SnapshotImageDownload) {
  const std::string image("\xff\xd8\xff\x00jpeg\x00\xff\xd9", 10);
  route("GET", "/signed/ok.jpg", json::array({{{"base64", base64_encode(image)}}}));
  route("GET", "/signed/refused.jpg", json::array({{{"status", 403}, {"text", "<Error>AccessDenied</Error>"}}}));
  route("GET", "/signed/broken.jpg",
        json::array({{{"base64", base64_encode(repeat("j", 8000))}, {"drop", "mid_body"}}}));

  const auto fetched = run(fetch_snapshot_image(target("proof-1"), cloud_.base_url() + "/signed/ok.jpg?token=s3cr3t"));
  ASSERT_TRUE(fetched) << fetched.error().text;
  EXPECT_EQ(*fetched, image);
  const json seen = requests({{"path", "/signed/ok.jpg"}}).back();
  EXPECT_EQ(seen["query"], "token=s3cr3t");
  for (const char* name : {"authorization", "apikey", "x-hub-id", "x-hub-device-proof"}) {
    EXPECT_EQ(header_of(seen, name), std::nullopt) << name;
  }

  const std::string nowhere =
      "https://127.0.0.1:" + std::to_string(testing::free_port()) + "/signed/a.jpg?token=s3cr3t";
  const struct {
    const char* name;
    std::string url;
    SnapshotFetchError error;
  } failures[] = {
      {"403", cloud_.base_url() + "/signed/refused.jpg?token=s3cr3t", {"快照图拉取被拒（HTTP 403）", 403}},
      {"refused connection", nowhere, {"快照图拉取请求失败（网络异常）", std::nullopt}},
      {"file URL", "file:///etc/hostname", {"快照图拉取请求失败（网络异常）", std::nullopt}},
      {"dropped mid body", cloud_.base_url() + "/signed/broken.jpg", {"快照图拉取响应读取失败", 200}},
  };
  for (const auto& f : failures) {
    const auto failed = run(fetch_snapshot_image(target(), f.url));
    ASSERT_FALSE(failed) << f.name;
    EXPECT_EQ(failed.error(), f.error) << f.name;
  }
}

TEST_F(LumetraHubApiTest, SignedKeyframeUpload) {
  const std::string xml =
      "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>" + repeat("x", 420) + "</Message></Error>";
  ASSERT_GE(xml.size(), 500u);
  route("PUT", "/upload/ok.jpg", json::array({{{"status", 200}, {"text", "anything at all"}}}));
  route("PUT", "/upload/refused.jpg", json::array({{{"status", 403}, {"text", xml.substr(0, 500)}}}));

  const std::string bytes("\xff\xd8\x00\x01\xff\xd9", 6);
  const Status stored =
      run(put_signed_keyframe(target(), cloud_.base_url() + "/upload/ok.jpg?token=s3cr3t", bytes, "image/jpeg"));
  ASSERT_TRUE(stored) << stored.error().text;
  const json seen = requests({{"path", "/upload/ok.jpg"}}).back();
  EXPECT_EQ(seen["method"], "PUT");
  EXPECT_EQ(header_of(seen, "content-type"), "image/jpeg");
  EXPECT_EQ(header_of(seen, "authorization"), std::nullopt);
  EXPECT_EQ(seen["body_base64"], base64_encode(bytes));

  const Status refused =
      run(put_signed_keyframe(target(), cloud_.base_url() + "/upload/refused.jpg", bytes, "image/jpeg"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "快照直传被拒 403 Forbidden：" + xml.substr(0, 200));

  const Status closed = run(put_signed_keyframe(
      target(), "https://127.0.0.1:" + std::to_string(testing::free_port()) + "/upload/a.jpg", bytes, "image/jpeg"));
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().text, StartsWith("快照直传失败："));
  EXPECT_THAT(closed.error().text, Not(HasSubstr("/upload/a.jpg")));
}

TEST_F(LumetraHubApiTest, FetchRequestLookup) {
  cloud_.insert_rows("pack_video_fetch_requests", json::parse(R"([
      {"id":"a&b,c","hub_id":"hub-1","window_id":"w1","mode":"stream","status":"connecting","created_at":"2024-05-01T00:00:00Z"},
      {"id":"a","hub_id":"hub-1","window_id":"w-wrong","mode":"stream","status":"active"},
      {"id":"b","hub_id":"hub-1","window_id":"w-wrong","mode":"stream","status":"active"},
      {"id":"x","hub_id":"hub-2","window_id":"w-other-hub","status":"active"}])"));

  const auto found = run(fetch_pack_video_requests(rest(), "a&b,c", "hub-1"));
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_TRUE(*found);
  EXPECT_EQ((**found)["window_id"], "w1");
  EXPECT_EQ((**found)["mode"], "stream");
  EXPECT_EQ((**found)["status"], "connecting");
  EXPECT_EQ((**found)["created_at"], "2024-05-01T00:00:00+00:00");
  EXPECT_FALSE((**found).contains("hub_id"));
  const json seen = requests({{"path", "/rest/v1/pack_video_fetch_requests"}});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["params"], json::parse(R"([["id","eq.a&b,c"],["hub_id","eq.hub-1"],
                                               ["select","id,window_id,mode,status,created_at"]])"));

  const auto other_hub = run(fetch_pack_video_requests(rest(), "x", "hub-1"));
  ASSERT_TRUE(other_hub) << other_hub.error().text;
  EXPECT_EQ(*other_hub, std::nullopt);

  // A backend from before the mode column: the second read, without it, answers.
  cloud_.put_table(kFetchRequestsWithoutMode);
  cloud_.insert_rows("pack_video_fetch_requests", json::parse(R"([{"id":"r1","hub_id":"hub-1","window_id":"w1"}])"));
  cloud_.clear_log();
  const auto old_schema = run(fetch_pack_video_requests(rest(), "r1", "hub-1"));
  ASSERT_TRUE(old_schema) << old_schema.error().text;
  ASSERT_TRUE(*old_schema);
  EXPECT_EQ((**old_schema)["window_id"], "w1");
  EXPECT_FALSE((**old_schema).contains("mode"));
  const json reads = requests({{"path", "/rest/v1/pack_video_fetch_requests"}});
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0]["status"], 400);
  EXPECT_EQ(reads[1]["params"].back(), json::parse(R"(["select","id,window_id,status,created_at"])"));

  cloud_.add_fault({{"method", "GET"}, {"path", "/rest/v1/{table}"}, {"status", 503}, {"text", "down"}});
  const auto down = run(fetch_pack_video_requests(rest(), "r1", "hub-1"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text, "Supabase 503 Service Unavailable: down");
}

TEST_F(LumetraHubApiTest, FetchRequestUpdateOnlyTouchesOpenRowsAndLogsFailures) {
  cloud_.insert_rows("pack_video_fetch_requests", json::parse(R"([
      {"id":"open","hub_id":"hub-1","window_id":"w1","status":"connecting"},
      {"id":"done","hub_id":"hub-1","window_id":"w1","status":"failed","error":"earlier"},
      {"id":"mine-elsewhere","hub_id":"hub-2","window_id":"w1","status":"active"}])"));
  const json failed = {{"status", "failed"}, {"error", "播放已中断"}};
  LogCapture log;
  for (const char* id : {"open", "done"}) run(update_pack_video_request(rest(), id, "hub-1", failed));
  run(update_pack_video_request(rest(), "mine-elsewhere", "hub-1", failed));

  std::map<std::string, json> rows;
  for (const json& row : cloud_.rows("pack_video_fetch_requests")) rows[row["id"].get<std::string>()] = row;
  EXPECT_EQ(rows["open"]["status"], "failed");
  EXPECT_EQ(rows["open"]["error"], "播放已中断");
  EXPECT_EQ(rows["done"]["error"], "earlier");
  EXPECT_EQ(rows["mine-elsewhere"]["status"], "active");
  const json patch = requests({{"method", "PATCH"}}).front();
  EXPECT_EQ(patch["params"], json::parse(R"x([["id","eq.open"],["hub_id","eq.hub-1"],
                                               ["status","in.(awaiting_hub,connecting,active)"]])x"));
  EXPECT_EQ(header_of(patch, "prefer"), "return=representation");
  EXPECT_TRUE(log.messages("WARN").empty());

  cloud_.add_fault({{"method", "PATCH"}, {"path", "/rest/v1/{table}"}, {"status", 500}, {"text", "boom"}});
  run(update_pack_video_request(rest(), "open", "hub-1", failed));
  log.stop();
  EXPECT_EQ(log.messages("WARN"),
            std::vector<std::string>{"lumetra: 播放会话 open 状态回写失败：Supabase 500 Internal Server Error: boom"});
  EXPECT_THAT(log.text(), Not(HasSubstr(cloud_.anon_key())));
}

}  // namespace
}  // namespace corvane::lumetra
