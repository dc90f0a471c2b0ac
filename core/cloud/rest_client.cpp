#include "core/cloud/rest_client.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include <fmt/core.h>

#include "core/base/base64.hpp"
#include "core/base/instant.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/logging/logging.hpp"
#include "core/net/header_value.hpp"
#include "core/net/url.hpp"

namespace corvane::cloud {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::cloud::rest"};

constexpr std::size_t kRestDetailChars = 300;
constexpr std::size_t kStorageDetailChars = 200;
// An upload's reply is judged by its status and quoted by its first characters only.
constexpr std::size_t kStorageReplyBytes = 64 * 1024;
// A write's representation may carry columns the body did not name (ids, defaults, times).
constexpr std::size_t kWriteEchoFactor = 4;
constexpr std::string_view kBadKey = "apikey 含非法字符";

net::HttpRequest base_request(const RestClient& client, std::string method, std::string url) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = rest_headers(client);
  request.connect_timeout = client.total_timeout;
  request.total_timeout = client.total_timeout;
  request.max_body_bytes = client.max_reply_bytes;
  request.pool = client.pool;
  return request;
}

// A reply that broke after its head is a read failure; everything else (also a time-out while the
// body was coming) is a failed request.
bool broke_after_head(const net::HttpError& error) { return error.head_arrived && !error.is_timeout(); }

// PostgREST's and PostgreSQL's codes of a payload that does not fit the tables: a column not in the
// schema cache, an undefined column, a violated check.
constexpr std::string_view kMismatchCodes[] = {"PGRST204", "42703", "23514"};
// Their codes of a table that is not there.
constexpr std::string_view kMissingTableCodes[] = {"PGRST205", "42P01"};

bool is_one_of(std::string_view code, std::span<const std::string_view> codes) {
  return std::ranges::find(codes, code) != codes.end();
}

// A table reply outside 2xx: "Supabase {status}: {detail}", with the status, and the kind its reply
// code or a 4xx status gives.
std::unexpected<Error> table_refusal(int status, std::string_view body) {
  Error error{.text = fmt::format("Supabase {}: {}", net::status_display(status), reply_detail(body, kRestDetailChars)),
              .status = status};
  const std::string code = reply_code(body);
  if (is_one_of(code, kMissingTableCodes)) {
    error.kind = ErrorKind::kTableMissing;
  } else if ((status >= 400 && status <= 499) || is_one_of(code, kMismatchCodes)) {
    error.kind = ErrorKind::kSchemaMismatch;
  }
  return std::unexpected(std::move(error));
}

// Sends a table request and judges its reply.
asio::awaitable<Result<json>> send_table_request(net::HttpRequest request) {
  net::HttpResult result = co_await net::http_send(std::move(request));
  if (!result) {
    if (broke_after_head(result.error())) co_return failf("读取响应失败: {}", result.error().text);
    co_return failf("HTTP 请求失败: {}", result.error().text);
  }
  const net::HttpResponse& response = *result;
  if (response.status < 200 || response.status > 299) co_return table_refusal(response.status, response.body);
  if (text::is_blank(response.body)) co_return json(nullptr);
  Result<json> parsed = codec::parse_json(response.body);
  if (!parsed) co_return failf("响应 JSON 解析失败: {}", parsed.error().text);
  co_return std::move(*parsed);
}

// What a row list request's callbacks fill on the blocking pool; read once the request is done.
struct RowReply {
  explicit RowReply(RowListLimits limits) : reader(limits) {}
  int status = 0;
  RowListReader reader;
  std::string other;  // the first bytes of a reply outside 2xx, for its detail
};

// Enough of a refusal's text for its detail, whatever the characters.
constexpr std::size_t kKeptRefusalBytes = 4 * kRestDetailChars;

}  // namespace

std::string postgrest_quoted_item(std::string_view value) {
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return net::percent_encode(quoted);
}

RestClient new_rest_client(std::string_view base_url, std::string anon_key, std::string org_id,
                           RestClientOptions options) {
  base_url = text::trim_trailing_slashes(base_url);
  RestClient client;
  client.base_url = std::string(base_url);
  client.anon_key = std::move(anon_key);
  client.org_id = std::move(org_id);
  client.total_timeout = options.total_timeout;
  client.max_reply_bytes = options.max_reply_bytes;
  client.pool = std::make_shared<net::HttpPool>();
  return client;
}

net::HttpHeaders rest_headers(const RestClient& client) {
  return {{"apikey", client.anon_key},
          {"Authorization", "Bearer " + client.anon_key},
          {"Content-Type", "application/json"}};
}

asio::awaitable<Result<json>> postgrest_request(RestClient client, std::string method, std::string table,
                                                std::string query, std::optional<json> body) {
  if (!net::is_field_value(client.anon_key)) co_return failf("HTTP 请求失败: {}", kBadKey);
  const bool writes = body.has_value() || method == "DELETE";
  const bool reads = method == "GET";
  net::HttpRequest request =
      base_request(client, std::move(method),
                   fmt::format("{}/rest/v1/{}{}", client.base_url, without_leading_slashes(table), query));
  if (writes) request.headers.emplace_back("Prefer", "return=representation");
  if (body) request.body = codec::json_text(*body);
  if (!reads) request.max_body_bytes = std::min(request.max_body_bytes, write_reply_bound(request.body.size()));
  co_return co_await send_table_request(std::move(request));
}

std::size_t write_reply_bound(std::size_t request_body_bytes) {
  return std::max(kMinWriteReplyBytes, request_body_bytes * kWriteEchoFactor);
}

asio::awaitable<std::expected<RowListReply, net::HttpError>> read_row_list(net::HttpRequest request,
                                                                           RowListLimits limits) {
  request.max_body_bytes = std::min(request.max_body_bytes, kMaxCloudRowListBytes);
  request.cut_body_at_cap = true;
  auto reply = std::make_shared<RowReply>(limits);
  request.on_head = [reply](const net::HttpResponse& head) -> Status {
    reply->status = head.status;
    return ok();
  };
  request.on_body_data = [reply](std::string_view piece) {
    if (reply->status < 200 || reply->status > 299) {
      reply->other.append(piece.substr(0, kKeptRefusalBytes - std::min(kKeptRefusalBytes, reply->other.size())));
      return net::BodyVerdict::more;
    }
    return reply->reader.feed(piece) ? net::BodyVerdict::more : net::BodyVerdict::enough;
  };
  net::HttpResult result = co_await net::http_send(request);
  if (!result) co_return std::unexpected(std::move(result.error()));
  RowListReply out{.status = result->status, .body_cut = result->body_cut};
  if (result->status >= 200 && result->status <= 299) {
    out.rows = reply->reader.finish(result->body_cut);
  } else {
    out.refusal = std::move(reply->other);
  }
  co_return out;
}

asio::awaitable<Result<RowList>> postgrest_row_list(RestClient client, std::string table, std::string query,
                                                    RowListLimits limits) {
  if (!net::is_field_value(client.anon_key)) co_return failf("HTTP 请求失败: {}", kBadKey);
  net::HttpRequest request = base_request(
      client, "GET", fmt::format("{}/rest/v1/{}{}", client.base_url, without_leading_slashes(table), query));
  const std::size_t bound = std::min(request.max_body_bytes, kMaxCloudRowListBytes);
  auto reply = co_await read_row_list(std::move(request), limits);
  if (!reply) {
    if (broke_after_head(reply.error())) co_return failf("读取响应失败: {}", reply.error().text);
    co_return failf("HTTP 请求失败: {}", reply.error().text);
  }
  const bool ok_status = reply->status >= 200 && reply->status <= 299;
  if (reply->body_cut && !ok_status) {
    co_return failf("读取响应失败: response body exceeds {} bytes", bound);
  }
  if (!ok_status) co_return table_refusal(reply->status, reply->refusal);
  if (!reply->rows) co_return failf("响应 JSON 解析失败: {}", reply->rows.error().text);
  co_return std::move(*reply->rows);
}

std::string left_out_text(std::string_view table, const LeftOutRow& row) {
  const std::string id = row.id.empty() ? "（无 id）" : text::to_valid_utf8(row.id);
  switch (row.reason) {
    case LeftOutReason::too_long:
      return fmt::format("云端表 {} 的行 {} 长 {} 字节，超过单行上限 {} 字节，未读取", table, id, row.bytes,
                         kMaxCloudRowBytes);
    case LeftOutReason::too_deep:
      return fmt::format("云端表 {} 的行 {} 嵌套超过 {} 层，未读取", table, id, kMaxRowDepth);
    case LeftOutReason::malformed:
      return fmt::format("云端表 {} 的行 {} 不是有效的 JSON（{}），未读取", table, id, text::to_valid_utf8(row.detail));
  }
  return {};
}

std::vector<std::string> left_out_texts(std::string_view table, const RowList& list) {
  std::vector<std::string> out;
  for (const LeftOutRow& row : list.left_out) out.push_back(left_out_text(table, row));
  if (list.left_out_count > list.left_out.size()) {
    out.push_back(
        fmt::format("云端表 {} 另有 {} 行无法读取，未读取", table, list.left_out_count - list.left_out.size()));
  }
  if (list.past_limit) {
    out.push_back(fmt::format("云端表 {} 的回复超过 {} 行，其后的行未读取", table, kMaxCloudRows));
  }
  if (list.past_values) {
    out.push_back(fmt::format("云端表 {} 的行解析后超过 {} 字节，其后的行未读取", table, kMaxCloudRowValueBytes));
  }
  if (list.cut) {
    out.push_back(fmt::format("云端表 {} 的回复超过 {} 字节，其后的行未读取", table, kMaxCloudRowListBytes));
  }
  if (list.broken) {
    out.push_back(fmt::format("云端表 {} 的回复列表格式有误（{}），其后的行未读取", table, *list.broken));
  }
  if (list.not_list) out.push_back(fmt::format("云端表 {} 的回复不是行列表，未读取", table));
  return out;
}

asio::awaitable<Result<json>> postgrest_rows(RestClient client, std::string table, std::string query,
                                             RowListLimits limits) {
  Result<RowList> list = co_await postgrest_row_list(std::move(client), table, std::move(query), limits);
  if (!list) co_return std::unexpected(std::move(list.error()));
  for (const std::string& line : left_out_texts(table, *list)) kLog.warn("{}", line);
  co_return std::move(list->rows);
}

asio::awaitable<Result<json>> postgrest_upsert(RestClient client, std::string table, std::string on_conflict,
                                               json body) {
  if (!net::is_field_value(client.anon_key)) co_return failf("HTTP 请求失败: {}", kBadKey);
  net::HttpRequest request = base_request(
      client, "POST",
      fmt::format("{}/rest/v1/{}?on_conflict={}", client.base_url, without_leading_slashes(table), on_conflict));
  request.headers.emplace_back("Prefer", "resolution=merge-duplicates,return=representation");
  request.body = codec::json_text(body);
  request.max_body_bytes = std::min(request.max_body_bytes, write_reply_bound(request.body.size()));
  co_return co_await send_table_request(std::move(request));
}

asio::awaitable<Status> storage_upload(RestClient client, std::string object_path, std::string content_type,
                                       std::string bytes) {
  if (!net::is_field_value(client.anon_key)) co_return failf("上传失败：{}", kBadKey);
  net::HttpRequest request =
      base_request(client, "POST", fmt::format("{}/storage/v1/object/lumetra/{}", client.base_url, object_path));
  if (net::is_field_value(content_type)) {
    for (auto& [name, value] : request.headers) {
      if (name != "Content-Type") continue;
      value = std::move(content_type);
      break;
    }
  }
  request.headers.emplace_back("x-upsert", "true");
  request.body = std::move(bytes);
  request.max_body_bytes = std::min(request.max_body_bytes, kStorageReplyBytes);
  request.cut_body_at_cap = true;
  net::HttpResult result = co_await net::http_send(std::move(request));
  if (!result) {
    const net::HttpError& error = result.error();
    if (!broke_after_head(error)) co_return failf("上传失败：{}", error.text);
    // The head came: its status decides, the unreadable reply gives no detail.
    if (error.status >= 200 && error.status <= 299) co_return ok();
    co_return failf("上传失败（{}）：", net::status_display(error.status));
  }
  const net::HttpResponse& response = *result;
  if (response.status >= 200 && response.status <= 299) co_return ok();
  co_return failf("上传失败（{}）：{}", net::status_display(response.status),
                  reply_detail(response.body, kStorageDetailChars));
}

std::string reply_code(std::string_view body) {
  const Result<json> parsed = codec::parse_json(body);
  if (!parsed || !parsed->is_object()) return {};
  const auto code = parsed->find("code");
  return code != parsed->end() && code->is_string() ? code->get<std::string>() : std::string();
}

bool is_schema_mismatch_error(const Error& error) {
  return error.kind == ErrorKind::kSchemaMismatch || error.kind == ErrorKind::kTableMissing;
}

std::string now_rfc3339_millis(const Clock& clock) { return format_rfc3339(clock.wall_now(), TimeForm::kZMillis); }

std::string active_hub_row_filter(std::string_view row_id) {
  return fmt::format("?id=eq.{}&binding_state=eq.active", net::percent_encode(row_id));
}

std::string binding_state_filter(std::string_view row_id) {
  return fmt::format("?id=eq.{}&select=binding_state", net::percent_encode(row_id));
}

Result<std::string> decode_document_base64_for_tests(std::string_view text) {
  if (text.empty()) return fail("文档内容编码损坏（base64 长度不对）");
  auto decoded = base64_decode(text, Base64DecodeOptions{.ignore_leftover_bits = true});
  if (decoded) return std::move(*decoded);
  switch (decoded.error().fault) {
    case Base64Fault::kLength: return fail("文档内容编码损坏（base64 长度不对）");
    case Base64Fault::kPadding: return fail("文档内容编码损坏（base64 填充不对）");
    case Base64Fault::kCharacter:
    case Base64Fault::kLeftoverBits:  // not reported with ignore_leftover_bits
      break;
  }
  return fail("文档内容编码损坏（base64 含非法字符）");
}

std::string reply_detail(std::string_view body, std::size_t count) {
  const std::string valid = text::to_valid_utf8(body);
  return std::string(text::first_chars(valid, count));
}

std::string_view without_leading_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return text;
}

}  // namespace corvane::cloud
