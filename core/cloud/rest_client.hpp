#pragma once
// The client of the hosted backend (a Supabase project): table reads and writes under /rest/v1/
// (PostgREST), uploads under /storage/v1/object/lumetra/, and the small text helpers its callers
// share (time stamps, row filters, the print document decoder).
//
// Every operation returns its failure as a text and retries nothing; callers log, report and try
// again at their next round. Texts:
//   "HTTP 请求失败: {}"       nothing usable came back: name resolution, connection, TLS, any
//                             time-out, or an anon key that cannot be a header ("apikey 含非法字符")
//   "读取响应失败: {}"        the reply broke after its head (dropped, shorter than its length, over
//                             its bound: a write's write_reply_bound, a read's the client's cap, 64 MiB
//                             by default); decided before the status is looked at
//   "Supabase {status}: {}"   a status outside 2xx, with the first 300 characters of the reply; the
//                             error's `status` holds it. Kind kTableMissing when the reply's `code`
//                             names a missing table (PGRST205, 42P01), else kSchemaMismatch for a 4xx
//                             or a `code` of a payload that does not fit (PGRST204, 42703, 23514)
//   "响应 JSON 解析失败: {}"  a 2xx reply that is not JSON
// The anon key never appears in a text.
//
// Threading: a RestClient is a value; copies (clones) share one connection pool and may be used by
// any number of tasks at once. No operation holds a lock.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/cloud/row_list_reader.hpp"
#include "core/net/http_client.hpp"

namespace corvane::cloud {

inline constexpr std::chrono::milliseconds kRestTimeout{std::chrono::seconds{20}};
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

struct RestClientOptions {
  std::chrono::milliseconds total_timeout = kRestTimeout;  // per request, connection included
  std::size_t max_reply_bytes = kMaxReplyBytes;            // a longer reply is a read failure
};

struct RestClient {
  std::string base_url;  // every trailing "/" removed
  std::string anon_key;  // sent as `apikey` and as the bearer token
  std::string org_id;    // the organisation the client was made for; the requests do not use it
  std::chrono::milliseconds total_timeout = kRestTimeout;
  std::size_t max_reply_bytes = kMaxReplyBytes;
  std::shared_ptr<net::HttpPool> pool;  // shared by the copies
};

RestClient new_rest_client(std::string_view base_url, std::string anon_key, std::string org_id,
                           RestClientOptions options = {});

// apikey, Authorization "Bearer <key>", Content-Type "application/json", in that order.
net::HttpHeaders rest_headers(const RestClient& client);

// One value of a PostgREST `in.(…)` list: double-quoted with backslash escapes, then
// percent-encoded, so no value can end the list or add a filter.
std::string postgrest_quoted_item(std::string_view value);

// The bytes of a write's reply read at most: its representation echoes the rows sent, so room for
// four times the request's body, and never less than 1 MiB. A write's reply is parsed whole, which
// can take thirty times its text (`[{},{}]`), so its bound follows what was sent, not the client's cap.
inline constexpr std::size_t kMinWriteReplyBytes = 1024 * 1024;
std::size_t write_reply_bound(std::size_t request_body_bytes);

// `method` `{base}/rest/v1/{table}{query}`: leading "/" of the table removed, the query verbatim
// (empty or starting with "?"). A body, or DELETE, adds `Prefer: return=representation`; any
// method but GET is a write and its reply is read up to write_reply_bound. A 2xx reply that is
// empty or white space gives null.
boost::asio::awaitable<Result<nlohmann::json>> postgrest_request(RestClient client, std::string method,
                                                                 std::string table, std::string query,
                                                                 std::optional<nlohmann::json> body);

// The bounds of a row list read with postgrest_row_list: the row count of the queries' `limit`
// (the most any caller keeps), a row size that real rows fit with room to spare, the bytes of one
// reply that are read at most, and what its kept rows may hold once parsed (a parsed value can
// take thirty times its text: `[{},{}]`).
inline constexpr std::size_t kMaxCloudRows = 1000;
inline constexpr std::size_t kMaxCloudRowBytes = 256 * 1024;
inline constexpr std::size_t kMaxCloudRowListBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxCloudRowValueBytes = 64 * 1024 * 1024;
inline constexpr RowListLimits kCloudRowLimits{kMaxCloudRows, kMaxCloudRowBytes, kMaxCloudRowValueBytes};

// GET `{base}/rest/v1/{table}{query}` for a list of rows, held within bounds whatever the reply
// holds: the reply is read as it comes (RowListReader) up to kMaxCloudRowListBytes (or the
// client's cap, when lower) and its first kMaxCloudRows rows of at most kMaxCloudRowBytes of text
// each are kept while they hold at most kMaxCloudRowValueBytes together; a longer reply keeps the
// rows complete before the bound. A row that cannot be kept (too long, nested too deep, broken
// text) is left out and named in the list (`left_out`), and the rows after it are read; a list
// whose own syntax breaks keeps the rows before the fault (`broken`). A 2xx reply that is JSON but
// no list is not read (null rows, `not_list`); one that is not JSON from its first byte is
// "响应 JSON 解析失败: expected value at line 1 column 1". A blank 2xx reply gives null rows. Other
// replies and texts as postgrest_request. A table whose rows are larger (a print job carries its
// document) gives bounds of its own in `limits`.
boost::asio::awaitable<Result<RowList>> postgrest_row_list(RestClient client, std::string table, std::string query,
                                                           RowListLimits limits = kCloudRowLimits);

// A row list request's reply as it was read, before any text is made of it: for callers whose
// texts are their own. `rows` for a 2xx reply (RowListReader::finish), `refusal` the first bytes
// of any other reply.
struct RowListReply {
  int status = 0;
  bool body_cut = false;  // the byte bound (or the reader) ended the reply
  Result<RowList> rows = RowList{};
  std::string refusal;
};

// Sends `request` (a GET of a table), reading a 2xx reply as it comes within the row bounds above
// (or `limits`) and at most kMaxCloudRowListBytes (or the request's lower max_body_bytes).
boost::asio::awaitable<std::expected<RowListReply, net::HttpError>> read_row_list(
    net::HttpRequest request, RowListLimits limits = kCloudRowLimits);

// The same, giving the rows alone; what was left out is logged as a warning naming the table.
boost::asio::awaitable<Result<nlohmann::json>> postgrest_rows(RestClient client, std::string table, std::string query,
                                                              RowListLimits limits = kCloudRowLimits);

// The warnings of a row list that left rows out, one per named row and one for each other loss
// (rows not named, a reply cut, past a bound, broken or no list); none when nothing was left out.
std::vector<std::string> left_out_texts(std::string_view table, const RowList& list);
// The warning of one row left out, naming the table, the row's id and why.
std::string left_out_text(std::string_view table, const LeftOutRow& row);

// POST `{base}/rest/v1/{table}?on_conflict={columns}` with
// `Prefer: resolution=merge-duplicates,return=representation`; replies as postgrest_request's writes.
boost::asio::awaitable<Result<nlohmann::json>> postgrest_upsert(RestClient client, std::string table,
                                                                std::string on_conflict, nlohmann::json body);

// POST the bytes to `{base}/storage/v1/object/lumetra/{path}` with `x-upsert: true` (an object at
// the path is replaced). The content type is sent when it can be a header value, else
// "application/json". Errors: "上传失败：{}" (nothing usable came back), "上传失败（{status}）：{}"
// with the first 200 characters of the reply (empty when it could not be read). Only the reply's
// first bytes are read.
boost::asio::awaitable<Status> storage_upload(RestClient client, std::string object_path, std::string content_type,
                                              std::string bytes);

// Reply texts as the clients quote them: the first `count` characters, invalid UTF-8 replaced first.
std::string reply_detail(std::string_view body, std::size_t count);
// The `code` member of a JSON object reply (the backend's and the hub API's error replies name their
// failure there); empty when the reply holds none.
std::string reply_code(std::string_view body);
// A table or object path without its leading "/".
std::string_view without_leading_slashes(std::string_view text);

// A refusal of a table operation as not fitting the backend's tables: kind kSchemaMismatch or
// kTableMissing.
bool is_schema_mismatch_error(const Error& error);

// "2024-05-01T08:30:00.000Z": UTC, exactly three fraction digits.
std::string now_rfc3339_millis(const Clock& clock = system_clock());

// "?id=eq.{row}&binding_state=eq.active" and "?id=eq.{row}&select=binding_state", the row id
// percent-encoded (a UUID is unchanged).
std::string active_hub_row_filter(std::string_view row_id);
std::string binding_state_filter(std::string_view row_id);

// The bytes of a cloud print document (standard base64 with strict padding; leftover low bits of
// the last group are ignored). Errors: "文档内容编码损坏（base64 长度不对）" (also for the empty
// text), "文档内容编码损坏（base64 填充不对）", "文档内容编码损坏（base64 含非法字符）".
Result<std::string> decode_document_base64_for_tests(std::string_view text);

}  // namespace corvane::cloud
