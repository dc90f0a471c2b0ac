// The backend REST client against the fake cloud over TLS: URLs and headers as the backend sees
// them, reply handling, transport failures, storage uploads and connection reuse.
#include "core/cloud/rest_client.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/text.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/proc_tree.hpp"
#include "tests/support/tcp_printer.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeCloud;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The unique pair of org and name is what an upsert with on_conflict=org,name merges on, and the
// int type of qty lets a filter holding a word draw a real 400.
const json kScratch = json::parse(R"({
  "table": "scratch",
  "columns": [
    {"name": "id", "type": "uuid", "default": "uuid"},
    {"name": "org", "type": "text", "nullable": false},
    {"name": "name", "type": "text", "nullable": false},
    {"name": "qty", "type": "int"}],
  "primary_key": ["id"],
  "unique": [["org", "name"]]})");

// Counts code points, not bytes, because the limits on quoted error texts are counted that way: 错
// takes three bytes and counts as one. The loop relies on decode_utf8 giving a length of at least
// one; a zero would keep it from ending.
std::size_t chars_of(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += text::decode_utf8(text, pos).len) ++n;
  return n;
}

class RestClientTest : public ::testing::Test {
 protected:
  void SetUp() override { cloud_.put_table(kScratch); }

  RestClient client(std::string base = "", RestClientOptions options = {}) const {
    return new_rest_client(base.empty() ? cloud_.base_url() : base, cloud_.anon_key(), "org-1", options);
  }
  // Blocks the test thread until the request has finished, so the log and the fake's tables can be
  // read straight after it returns. The upsert and upload helpers work the same way.
  Result<json> request(const RestClient& c, std::string method, std::string table, std::string query = "",
                       std::optional<json> body = std::nullopt) {
    return runtime_.block_on(
        postgrest_request(c, std::move(method), std::move(table), std::move(query), std::move(body)));
  }
  Result<json> upsert(const RestClient& c, std::string table, std::string columns, json body) {
    return runtime_.block_on(postgrest_upsert(c, std::move(table), std::move(columns), std::move(body)));
  }
  Status upload(const RestClient& c, std::string path, std::string type, std::string bytes) {
    return runtime_.block_on(storage_upload(c, std::move(path), std::move(type), std::move(bytes)));
  }
  json requests() const { return cloud_.log({{"kind", "http"}}); }
  // Every value of the header in the logged request (any case of the name).
  static std::vector<std::string> header_values_for_tests(const json& entry, std::string_view name) {
    std::vector<std::string> out;
    // The values are gathered in a list so that a header sent twice is seen; comparing with a list
    // of one checks that it went out exactly once.
    for (const json& h : entry["headers"]) {
      const std::string n = h[0].get<std::string>();
      // The sizes are compared first because this form of std::equal reads as many characters from
      // name as n has. The casts keep std::tolower defined for bytes above 127, which can be
      // negative as char.
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        out.push_back(h[1].get<std::string>());
      }
    }
    return out;
  }
  // Clears what was set before, so a test using this helper has one fault in force at a time. The
  // path covers table requests, not storage uploads.
  void fault(json effect) {
    cloud_.clear_faults();
    effect["path"] = "/rest/v1/{table}";
    cloud_.add_fault(effect);
  }

  // Members are built in this order and destroyed in reverse: the proxy bypass is set before the
  // cloud and the runtime start and undone after both are gone, and the runtime ends before the
  // cloud it talks to.
  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  FakeCloud cloud_;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(RestClientTest, BaseAndTableSlashesGiveOneUrl) {
  for (const std::string& base : {cloud_.base_url() + "/", cloud_.base_url() + "///"}) {
    for (const char* table : {"scratch", "/scratch"}) {
      SCOPED_TRACE(base + " " + table);
      cloud_.clear_log();
      const RestClient c = client(base);
      // Trailing slashes, one or three, are dropped when the client is made, and the table's
      // leading slash must not double the one in the path. The question mark that the caller
      // writes is a separator and does not show in the logged query.
      EXPECT_EQ(c.base_url, cloud_.base_url());
      const auto rows = request(c, "GET", table, "?select=name&order=name");
      ASSERT_TRUE(rows) << rows.error().text;
      EXPECT_EQ(*rows, json::array());
      const json seen = requests();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0]["path"], "/rest/v1/scratch");
      EXPECT_EQ(seen[0]["query"], "select=name&order=name");
    }
  }
}

TEST_F(RestClientTest, HeadersOfReadsDeletesAndUpserts) {
  const RestClient c = client();
  cloud_.insert_rows("scratch", json::array({{{"org", "o1"}, {"name", "n"}, {"qty", 1}}}));

  ASSERT_TRUE(request(c, "GET", "scratch"));
  json seen = requests().back();
  EXPECT_EQ(header_values_for_tests(seen, "apikey"), std::vector<std::string>{cloud_.anon_key()});
  EXPECT_EQ(header_values_for_tests(seen, "Authorization"), std::vector<std::string>{"Bearer " + cloud_.anon_key()});
  EXPECT_EQ(header_values_for_tests(seen, "Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(header_values_for_tests(seen, "Prefer").empty());

  // This row has the org and name of the one already stored, so it must be merged: qty goes from 1
  // to 2 and the table still holds one row. The reply carries the merged row because the request
  // asks for the representation.
  const auto merged = upsert(c, "/scratch", "org,name", json::array({{{"org", "o1"}, {"name", "n"}, {"qty", 2}}}));
  ASSERT_TRUE(merged) << merged.error().text;
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_EQ((*merged)[0]["qty"], 2);
  seen = requests().back();
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["path"], "/rest/v1/scratch");
  EXPECT_EQ(seen["query"], "on_conflict=org,name");
  EXPECT_EQ(header_values_for_tests(seen, "Prefer"),
            std::vector<std::string>{"resolution=merge-duplicates,return=representation"});
  EXPECT_EQ(json::parse(seen["body"].get<std::string>()), json::array({{{"org", "o1"}, {"name", "n"}, {"qty", 2}}}));
  const json rows = cloud_.rows("scratch");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["qty"], 2);

  const auto deleted = request(c, "DELETE", "scratch", "?org=eq.o1");
  ASSERT_TRUE(deleted) << deleted.error().text;
  ASSERT_EQ(deleted->size(), 1u);  // the deleted row comes back
  seen = requests().back();
  EXPECT_EQ(seen["body_size"], 0);
  EXPECT_EQ(header_values_for_tests(seen, "Prefer"), std::vector<std::string>{"return=representation"});
  EXPECT_TRUE(cloud_.rows("scratch").empty());

  // A filter that matches no row is a success with an empty list, so a caller that must know
  // whether a row changed has to look at the list.
  const auto patched = request(c, "PATCH", "scratch", "?org=eq.none", json{{"qty", 3}});
  ASSERT_TRUE(patched) << patched.error().text;
  EXPECT_EQ(*patched, json::array());
  EXPECT_EQ(header_values_for_tests(requests().back(), "Prefer"), std::vector<std::string>{"return=representation"});
}

TEST_F(RestClientTest, RepliesBecomeValuesOrTexts) {
  const std::string long_text(1000, 'e');
  std::string cjk;
  for (int i = 0; i < 300; ++i) cjk += "错";
  struct Case {
    const char* name;
    json effect;
    std::optional<json> value;
    std::string error;  // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  // A body that is empty or only white space becomes null, which a caller can tell from an empty
  // list. Refusals quote at most 300 characters of the body: 1000 letters are cut to 300, while
  // 300 CJK characters pass whole although they take 900 bytes. A status without a known reason
  // phrase gets a placeholder, and a 2xx reply that does not parse is an error.
  const Case cases[] = {
      {"empty 200", {{"status", 200}, {"text", ""}}, json(nullptr), ""},
      {"blank 201", {{"status", 201}, {"text", "  \r\n\t \n"}}, json(nullptr), ""},
      {"empty array", {{"status", 200}, {"json", json::array()}}, json::array(), ""},
      {"404 long",
       {{"status", 404}, {"text", long_text}},
       std::nullopt,
       "Supabase 404 Not Found: " + long_text.substr(0, 300)},
      {"409 CJK", {{"status", 409}, {"text", cjk}}, std::nullopt, "Supabase 409 Conflict: " + cjk},
      {"599", {{"status", 599}, {"text", "odd"}}, std::nullopt, "Supabase 599 <unknown status code>: odd"},
      {"2xx not JSON", {{"status", 200}, {"text", "<html>"}}, std::nullopt, "响应 JSON 解析失败: ", true},
  };
  const RestClient c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fault(k.effect);
    const auto reply = request(c, "GET", "scratch");
    if (k.value) {
      ASSERT_TRUE(reply) << reply.error().text;
      EXPECT_EQ(*reply, *k.value);
    } else if (k.prefix) {
      ASSERT_FALSE(reply);
      EXPECT_THAT(reply.error().text, StartsWith(k.error));
      EXPECT_GT(reply.error().text.size(), k.error.size());  // the parser says why
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().text, k.error);
    }
  }
}

// A row list keeps each row real rows come to (a 100 KiB camera row), names the row it cannot
// keep with its size, and of a reply past the byte bound keeps the rows complete before it.
TEST_F(RestClientTest, RowListsKeepWhatFitsTheirBounds) {
  // Gives the exact text of a row, so its size() is the number the client must report for a row
  // left out: huge has 41 bytes around 307200 of filling, 307241 in all.
  const auto row = [](const std::string& id, std::size_t note) {
    return fmt::format(R"({{"id":"{}","detect_config":{{"note":"{}"}}}})", id, std::string(note, 'z'));
  };
  const auto list_of = [&](const RestClient& c) {
    return runtime_.block_on(postgrest_row_list(c, "scratch", "?select=id&limit=1000"));
  };
  // The bound for one row is 262144 bytes: big passes with its 100 KiB and huge does not. Placing
  // small behind huge shows that reading goes on after a row is left out.
  fault({{"status", 200},
         {"text", "[" + row("big", 100 * 1024) + "," + row("huge", 300 * 1024) + "," + row("small", 1) + "]"}});
  const auto mixed = list_of(client());
  ASSERT_TRUE(mixed) << mixed.error().text;
  ASSERT_EQ(mixed->rows.size(), 2u);
  EXPECT_EQ(mixed->rows[0]["id"], "big");
  EXPECT_EQ(mixed->rows[0]["detect_config"]["note"].get<std::string>().size(), 100u * 1024u);
  EXPECT_EQ(mixed->rows[1]["id"], "small");
  EXPECT_EQ(mixed->left_out,
            (std::vector<LeftOutRow>{{"huge", row("huge", 300 * 1024).size(), LeftOutReason::too_long, ""}}));
  EXPECT_EQ(
      left_out_texts("scratch", *mixed),
      std::vector<std::string>{fmt::format("云端表 scratch 的行 huge 长 {} 字节，超过单行上限 262144 字节，未读取",
                                           row("huge", 300 * 1024).size())});
  EXPECT_EQ(requests().back()["query"], "select=id&limit=1000");

  // 200 rows of 1 KiB through a 64 KiB bound.
  const RestClient small = client("", RestClientOptions{.max_reply_bytes = 64 * 1024});
  // Each row text has 1041 bytes and a comma between rows adds one, so at most 62 whole rows fit
  // into 65536 bytes. The checks below accept 51 to 65.
  std::string many = "[";
  for (int i = 0; i < 200; ++i) many += (i > 0 ? "," : "") + row(fmt::format("r{:03}", i), 1000);
  fault({{"status", 200}, {"text", many + "]"}});
  const auto cut = list_of(small);
  ASSERT_TRUE(cut) << cut.error().text;
  EXPECT_TRUE(cut->cut);
  ASSERT_GT(cut->rows.size(), 50u);
  ASSERT_LT(cut->rows.size(), 66u);
  // The rows kept must be an unbroken run from the start; a gap would mean that a row was lost
  // without being told.
  for (std::size_t i = 0; i < cut->rows.size(); ++i) EXPECT_EQ(cut->rows[i]["id"], fmt::format("r{:03}", i));

  // A list that breaks keeps the rows before the fault; a reply that is no list is not read, and
  // one that is no JSON from its first byte is a failure.
  fault({{"status", 200}, {"text", "[{\"id\":1} {}]"}});
  // The missing comma is noticed at the second opening brace, column 11. The result is still a
  // success, so a caller has to look at broken, cut and left_out to learn that the list is
  // incomplete.
  const auto broken = list_of(small);
  ASSERT_TRUE(broken) << broken.error().text;
  EXPECT_EQ(broken->rows, json::parse(R"([{"id":1}])"));
  EXPECT_EQ(broken->broken, "expected `,` or `]` at line 1 column 11");
  EXPECT_EQ(left_out_texts("scratch", *broken),
            std::vector<std::string>{
                "云端表 scratch 的回复列表格式有误（expected `,` or `]` at line 1 column 11），其后的行未读取"});
  // None of these texts opens a list, and that decides before anything else: the object and the
  // unclosed string run past the 64 KiB bound and nul is an unfinished word, yet they are reported
  // as no list, not as a read or parse failure.
  for (const std::string& text : {R"( {"a":")" + std::string(70 * 1024, 'a') + "\"}", std::string("nul"),
                                  std::string("\"") + std::string(70 * 1024, 'a')}) {
    SCOPED_TRACE(text.substr(0, 8));
    fault({{"status", 200}, {"text", text}});
    const auto object = list_of(small);
    ASSERT_TRUE(object) << object.error().text;
    // Null rows, not an empty list, keep this result apart from a table without rows.
    EXPECT_TRUE(object->rows.is_null());
    EXPECT_TRUE(object->not_list);
    EXPECT_EQ(left_out_texts("scratch", *object), std::vector<std::string>{"云端表 scratch 的回复不是行列表，未读取"});
  }

  struct Case {
    const char* name;
    json effect;
    std::string error;
  };
  const Case cases[] = {
      {"a refusal past the bound",
       {{"status", 500}, {"text", std::string(70 * 1024, 'e')}},
       "读取响应失败: response body exceeds 65536 bytes"},
      {"a refusal",
       {{"status", 503}, {"text", std::string(1000, 'e')}},
       "Supabase 503 Service Unavailable: " + std::string(300, 'e')},
      {"no JSON", {{"status", 200}, {"text", "\n <html>"}}, "响应 JSON 解析失败: expected value at line 2 column 2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fault(k.effect);
    const auto reply = list_of(small);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text, k.error);
  }
}

TEST_F(RestClientTest, TransportFailuresAreTold) {
  struct Case {
    const char* name;
    std::string base;
    std::optional<json> effect;
    const char* start;
  };
  // A reply that breaks off after its status gives the read failure text, even on a 500; a failed
  // connection, a refused certificate or a time-out gives the request failure text. The last case
  // would take some 400 s at ten bytes a second, so the 300 ms limit must cover the body too and
  // not end with the head.
  const Case cases[] = {
      {"false length on a 500", "", json{{"status", 500}, {"text", "abc"}, {"content_length", 100}}, "读取响应失败: "},
      {"dropped mid body on a 500", "", json{{"status", 500}, {"text", std::string(4000, 'x')}, {"drop", "mid_body"}},
       "读取响应失败: "},
      {"closed port", "https://127.0.0.1:" + std::to_string(testing::free_port()), std::nullopt, "HTTP 请求失败: "},
      {"untrusted certificate", cloud_.untrusted_url(), std::nullopt, "HTTP 请求失败: "},
      {"stalled past the time-out", "", json{{"stall", true}}, "HTTP 请求失败: "},
      {"stalled after the head", "",
       json{{"status", 200}, {"text", std::string(4000, 'x')}, {"chunk_size", 10}, {"chunk_delay_ms", 1000}},
       "HTTP 请求失败: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Needed here because fault() is skipped for cases without an effect, and the fault of the
    // case before would stay in force.
    cloud_.clear_faults();
    if (k.effect) fault(*k.effect);
    const RestClient c = client(k.base, RestClientOptions{.total_timeout = 300ms});
    const auto reply = request(c, "GET", "scratch");
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().text, StartsWith(k.start));
    EXPECT_GT(reply.error().text.size(), std::string_view(k.start).size());
    // The request carries the key in two headers; the failure text must not repeat it.
    EXPECT_THAT(reply.error().text, Not(HasSubstr(cloud_.anon_key())));
  }
  cloud_.release_stalls();
}

TEST_F(RestClientTest, ControlCharacterKeyFailsBeforeSending) {
  // The third key is given with its length, since a string made from the literal alone would end
  // at the zero byte.
  for (const std::string& key :
       std::vector<std::string>{"key\nInjected: 1", "key\r", std::string("k\0y", 3), "key\x7f"}) {
    SCOPED_TRACE(::testing::PrintToString(key));
    const RestClient c = new_rest_client(cloud_.base_url(), key, "org-1");
    const auto reply = request(c, "GET", "scratch");
    ASSERT_FALSE(reply);
    // The text names the header and not the key's value. Uploads report the same cause under a
    // prefix of their own.
    EXPECT_EQ(reply.error().text, "HTTP 请求失败: apikey 含非法字符");
    EXPECT_EQ(upsert(c, "scratch", "id", json::object()).error().text, "HTTP 请求失败: apikey 含非法字符");
    EXPECT_EQ(upload(c, "a.jpg", "image/jpeg", "x").error().text, "上传失败：apikey 含非法字符");
  }
  // A tab is a legal header byte: the request goes out (and the fake refuses the wrong key).
  const auto tabbed = request(new_rest_client(cloud_.base_url(), "key\twith tab", "org-1"), "GET", "scratch");
  ASSERT_FALSE(tabbed);
  EXPECT_THAT(tabbed.error().text, StartsWith("Supabase 401 Unauthorized: "));
  // One logged request in all shows that the twelve calls with the refused keys, three for each of
  // four keys, sent nothing.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(RestClientTest, SchemaMismatchKinds) {
  const RestClient c = client();
  const auto bad_filter = request(c, "GET", "scratch", "?qty=eq.notanumber");  // a real 400 reply
  ASSERT_FALSE(bad_filter);
  EXPECT_THAT(bad_filter.error().text, StartsWith("Supabase 400 Bad Request: "));
  EXPECT_EQ(bad_filter.error().status, 400);
  EXPECT_EQ(bad_filter.error().kind, ErrorKind::kSchemaMismatch);
  EXPECT_TRUE(is_schema_mismatch_error(bad_filter.error()));

  // The reply's status and `code` decide, never words of the text: a 500 whose message holds a
  // code is no mismatch.
  struct Case {
    const char* name;
    json reply;
    ErrorKind kind;
  };
  // A 500 alone is no mismatch, but a 500 with one of three codes in its code member is. The same
  // codes inside the message, or in a body that is not JSON, count for nothing. A missing table
  // has a kind of its own.
  const std::vector<Case> cases = {
      {"500", {{"status", 500}, {"json", {{"message", "down"}}}}, ErrorKind::kOther},
      {"500 PGRST204",
       {{"status", 500}, {"json", {{"code", "PGRST204"}, {"message", "x"}}}},
       ErrorKind::kSchemaMismatch},
      {"500 42703", {{"status", 500}, {"json", {{"code", "42703"}, {"message", "x"}}}}, ErrorKind::kSchemaMismatch},
      {"500 23514", {{"status", 500}, {"json", {{"code", "23514"}, {"message", "x"}}}}, ErrorKind::kSchemaMismatch},
      {"500 naming a code in its message",
       {{"status", 500}, {"json", {{"code", "XX000"}, {"message", "Supabase 4 PGRST204 42703 23514"}}}},
       ErrorKind::kOther},
      {"503 text", {{"status", 503}, {"text", "upstream said 404 PGRST204"}}, ErrorKind::kOther},
      {"409", {{"status", 409}, {"json", {{"code", "23505"}, {"message", "duplicate"}}}}, ErrorKind::kSchemaMismatch},
      {"404 PGRST205", {{"status", 404}, {"json", {{"code", "PGRST205"}, {"message", "x"}}}}, ErrorKind::kTableMissing},
      {"404 42P01", {{"status", 404}, {"json", {{"code", "42P01"}, {"message", "x"}}}}, ErrorKind::kTableMissing},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fault(k.reply);
    const auto refused = request(c, "GET", "scratch");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, k.reply["status"].get<int>());
    EXPECT_EQ(refused.error().kind, k.kind);
    // A missing table answers true here as well: is_schema_mismatch_error covers both kinds, and a
    // caller that needs to tell them apart has to look at kind.
    EXPECT_EQ(is_schema_mismatch_error(refused.error()), k.kind != ErrorKind::kOther);
  }

  // No reply: no status, no mismatch, whatever digits the address holds.
  const testing::RefusingPort refusing("404");
  const auto unreachable =
      request(new_rest_client(fmt::format("http://127.0.0.1:{}", refusing.port()), "key", "org-1"), "GET", "scratch");
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().text, StartsWith("HTTP 请求失败: "));
  // A status of 0 marks a failure that came without a reply.
  EXPECT_EQ(unreachable.error().status, 0);
  EXPECT_FALSE(is_schema_mismatch_error(unreachable.error()));
}

TEST_F(RestClientTest, StorageUploads) {
  const RestClient c = client();
  const Status first = upload(c, "org/cam-1/a.jpg", "image/jpeg", "first");
  ASSERT_TRUE(first) << first.error().text;
  json seen = requests().back();
  EXPECT_EQ(seen["path"], "/storage/v1/object/lumetra/org/cam-1/a.jpg");
  EXPECT_EQ(header_values_for_tests(seen, "Content-Type"), std::vector<std::string>{"image/jpeg"});
  // This header is what lets the second upload to the same path replace the first one.
  EXPECT_EQ(header_values_for_tests(seen, "x-upsert"), std::vector<std::string>{"true"});
  EXPECT_EQ(header_values_for_tests(seen, "apikey"), std::vector<std::string>{cloud_.anon_key()});

  // The same path again replaces the object; a type with a line break is not sent.
  const Status second = upload(c, "org/cam-1/a.jpg", "image/jpeg\r\nX-Injected: 1", "second");
  ASSERT_TRUE(second) << second.error().text;
  seen = requests().back();
  // The given type is replaced as a whole by application/json; cutting it at the line break would
  // have left image/jpeg. The upload itself goes on, so the object is stored under the replacement
  // type.
  EXPECT_EQ(header_values_for_tests(seen, "Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(header_values_for_tests(seen, "X-Injected").empty());
  const json object = cloud_.object("lumetra", "org/cam-1/a.jpg");
  EXPECT_EQ(base64_decode(object["base64"].get<std::string>()).value(), "second");
  EXPECT_EQ(object["content_type"], "application/json");

  // The bucket now takes 16 bytes at most, so the upload of 17 is over the limit by one.
  cloud_.put_bucket("lumetra", 16);
  const Status too_big = upload(c, "big.bin", "application/octet-stream", std::string(17, 'b'));
  ASSERT_FALSE(too_big);
  const std::string start = "上传失败（413 Payload Too Large）：";
  EXPECT_THAT(too_big.error().text, StartsWith(start));
  EXPECT_GT(too_big.error().text.size(), start.size());  // the backend's reason follows
  // Upload errors quote at most 200 characters of the reply, against 300 for table requests. Both
  // sides are counted in characters because the opening is partly Chinese text, with several bytes
  // to a character.
  EXPECT_LE(chars_of(too_big.error().text), chars_of(start) + 200);

  cloud_.add_fault({{"method", "POST"},
                    {"path", "/storage/v1/object/lumetra/{name}"},
                    {"status", 502},
                    {"text", std::string(1000, 'y')}});
  const Status long_reply = upload(c, "c.jpg", "image/jpeg", "x");
  ASSERT_FALSE(long_reply);
  EXPECT_EQ(long_reply.error().text, "上传失败（502 Bad Gateway）：" + std::string(200, 'y'));
  // The faults in this test are added directly and not through fault(), so they have to be cleared
  // by hand before the next step.
  cloud_.clear_faults();

  // An upload whose refusal cannot be read still tells the status and leaves the reason empty,
  // unlike a table request, which reports a read failure in that case.
  cloud_.add_fault({{"method", "POST"},
                    {"path", "/storage/v1/object/lumetra/{name}"},
                    {"status", 500},
                    {"text", std::string(4000, 'z')},
                    {"drop", "mid_body"}});
  const Status unreadable = upload(c, "d.jpg", "image/jpeg", "x");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, "上传失败（500 Internal Server Error）：");
  cloud_.clear_faults();

  // Without a reply there is no status to put in brackets, so the text has the colon straight
  // after 上传失败, followed by the cause.
  const RestClient nowhere =
      new_rest_client("https://127.0.0.1:" + std::to_string(testing::free_port()), cloud_.anon_key(), "org-1");
  const Status closed = upload(nowhere, "a.jpg", "image/jpeg", "x");
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().text, StartsWith("上传失败："));
  EXPECT_GT(chars_of(closed.error().text), chars_of("上传失败："));
}

// A write's reply is read up to its bound, which follows what the write sent: a hostile cloud's
// huge `[{},{},…]` (parsed whole, some 800 MiB for 24 MiB of it) costs at most 256 MiB at its
// peak and keeps at most 64 MiB, is a read failure with a short text, and the next write is
// served; a representation of a large write (over 1 MiB) is still read.
TEST_F(RestClientTest, AWritesReplyIsReadWithinWhatTheWriteSent) {
  const RestClient c = client();
  constexpr std::size_t kHugeReplyBytes = 24 * 1024 * 1024;
  const json row = {{"org", "o"}, {"name", "a"}, {"qty", 1}};
  // These writes send a few dozen bytes at most, so their bound is the floor kMinWriteReplyBytes,
  // and the reply of 24 MiB runs past it. The text gives the bound, not the size of the reply.
  const std::string failed = fmt::format("读取响应失败: response body exceeds {} bytes", kMinWriteReplyBytes);
  // The insert has to come before the upsert: both write org o and name a, and the unique pair
  // would refuse an insert once that row is there. For the same reason the fault must answer the
  // first insert without storing its row.
  const struct {
    const char* name;
    std::string method;
    std::function<Result<json>()> write;
  } cases[] = {
      {"insert", "POST", [&] { return request(c, "POST", "scratch", "", row); }},
      {"upsert", "POST", [&] { return upsert(c, "scratch", "org,name", row); }},
      {"update", "PATCH", [&] { return request(c, "PATCH", "scratch", "?name=eq.a", json{{"qty", 2}}); }},
      {"delete", "DELETE", [&] { return request(c, "DELETE", "scratch", "?name=eq.a"); }},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // With times set to 1 the fault is used up by the first write, so the second one of the same
    // kind reaches the table and shows that the client still works.
    cloud_.add_fault({{"method", t.method},
                      {"path", "/rest/v1/scratch"},
                      {"times", 1},
                      {"empty_object_list_bytes", kHugeReplyBytes}});
    // The level is taken before the write and the cost read directly after it, so the next write
    // is not counted in. The costs are in KiB, hence the factor of 1024 in the limits.
    const testing::RssMeter meter("self");
    const Result<json> hostile = t.write();
    const testing::RssCost cost = meter.cost();
    EXPECT_LE(cost.peak_over_kib, 256u * 1024) << "peak over the level before";
    EXPECT_LE(cost.kept_kib, 64u * 1024) << "kept after the write";
    ASSERT_FALSE(hostile);
    EXPECT_EQ(hostile.error().text, failed);
    const Result<json> next = t.write();
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_TRUE(next->is_array());
  }

  // The filling alone comes to 1500 * 700 = 1050000 bytes, just over 1 MiB (1048576). The number
  // at the front of each name keeps the rows distinct under the unique pair.
  json rows = json::array();
  for (int i = 0; i < 1500; ++i) {
    rows.push_back({{"org", "big"}, {"name", fmt::format("n{:05}-{}", i, std::string(700, 'x'))}, {"qty", i}});
  }
  const std::size_t sent = rows.dump().size();
  // A roomy time-out: the fake checks each row of a large write against every other.
  const Result<json> large = upsert(client("", RestClientOptions{.total_timeout = 300s}), "scratch", "org,name", rows);
  ASSERT_TRUE(large) << large.error().text;
  ASSERT_EQ(large->size(), rows.size());
  // The reply has to be larger than the floor, or this part would pass even if the bound did not
  // grow with the size of the write.
  EXPECT_GT(large->dump().size(), kMinWriteReplyBytes) << "the representation stays within the floor";
  EXPECT_LE(large->dump().size(), write_reply_bound(sent));
}

TEST_F(RestClientTest, ClonesShareOneConnection) {
  const RestClient first = client();
  const RestClient second = first;  // NOLINT(performance-unnecessary-copy-initialization): the clone is tested
  // The requests run one after another and alternate between the two clients; sent at the same
  // time they could need more than one connection.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(request(i % 2 == 0 ? first : second, "GET", "scratch"));
  std::set<long> ports;
  // The port that the fake sees as its peer identifies the connection: one port over four requests
  // means that it was reused, also across the two copies.
  for (const json& entry : requests()) ports.insert(entry["peer_port"].get<long>());
  EXPECT_EQ(ports.size(), 1u);

  // A client made anew has a pool of its own.
  ASSERT_TRUE(request(client(), "GET", "scratch"));
  EXPECT_EQ(ports.count(requests().back()["peer_port"].get<long>()), 0u);
}

TEST(RestText, FiltersTimeAndDocuments) {
  // The first filter demands an active binding besides the id, so a request through it matches no
  // row in another state. The second asks for the state itself and therefore sets no condition on
  // it.
  EXPECT_EQ(active_hub_row_filter("0b6f1c2e-5a1d-4c1e-9f00-1234567890ab"),
            "?id=eq.0b6f1c2e-5a1d-4c1e-9f00-1234567890ab&binding_state=eq.active");
  EXPECT_EQ(binding_state_filter("0b6f1c2e-5a1d-4c1e-9f00-1234567890ab"),
            "?id=eq.0b6f1c2e-5a1d-4c1e-9f00-1234567890ab&select=binding_state");
  // A row id from outside cannot add a filter of its own.
  EXPECT_EQ(active_hub_row_filter("x&binding_state=eq.revoked"),
            "?id=eq.x%26binding_state%3Deq.revoked&binding_state=eq.active");
  EXPECT_EQ(binding_state_filter("a,b"), "?id=eq.a%2Cb&select=binding_state");

  TestClock clock;  // a whole second
  EXPECT_EQ(now_rfc3339_millis(clock), "2023-11-14T22:13:20.000Z");
  // 20.007999 s must print as .007: digits past the millisecond are cut off, not rounded up to
  // .008.
  clock.advance(7ms + 999us);
  EXPECT_EQ(now_rfc3339_millis(clock), "2023-11-14T22:13:20.007Z");
  // The form without a clock argument cannot be compared with a fixed time, so the test checks its
  // shape alone.
  EXPECT_THAT(now_rfc3339_millis(),
              ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z)"));

  const std::string length = "文档内容编码损坏（base64 长度不对）";
  const std::string padding = "文档内容编码损坏（base64 填充不对）";
  const std::string illegal = "文档内容编码损坏（base64 含非法字符）";
  struct Row {
    std::string text;
    std::optional<std::string> bytes;
    std::string error;
  };
  // The length is checked before the characters: QUJD with a newline has five bytes and is
  // reported as a bad length. Equals signs are accepted as the last one or two characters of the
  // text, so Q===, QQ=A and QQ==QUJD fail on padding. In QR== the letters stand for 16 and 17; the
  // upper eight of their twelve bits give 65, the letter A, and the four left over are ignored.
  // The minus and underscore of the URL alphabet are illegal here.
  const Row rows[] = {
      {"QUJD", "ABC", ""},
      {"QUI=", "AB", ""},
      {"QQ==", "A", ""},
      {"QR==", "A", ""},  // leftover bits are ignored
      {"QUJDQQ==", "ABCA", ""},
      {"Q===", std::nullopt, padding},
      {"QQ=A", std::nullopt, padding},
      {"QQ==QUJD", std::nullopt, padding},
      {"QU*D", std::nullopt, illegal},
      {"QU D", std::nullopt, illegal},
      {"QUJD\n", std::nullopt, length},
      {"QU-D", std::nullopt, illegal},
      {"QU_D", std::nullopt, illegal},
      {"", std::nullopt, length},
      {"QUJDQ", std::nullopt, length},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto decoded = decode_document_base64_for_tests(row.text);
    if (row.bytes) {
      ASSERT_TRUE(decoded) << decoded.error().text;
      EXPECT_EQ(*decoded, *row.bytes);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().text, row.error);
    }
  }
}

}  // namespace
}  // namespace corvane::cloud
