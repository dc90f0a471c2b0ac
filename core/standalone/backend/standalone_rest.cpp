/*
 * Sends table requests to the backend and reads the heartbeat throttle from replies of any shape.
 * The throttle read uses the same call wrapper as other requests, takes the `value` of the first
 * row and converts it strictly. Failed requests, unexpected shapes and unusable values all end as
 * an empty optional, so a caller has one case to handle.
 */
#include "core/standalone/backend/standalone_rest.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/net/url.hpp"

namespace corvane::standalone {

namespace asio = boost::asio;
using nlohmann::json;

StandaloneRestContext new_standalone_rest_context(const config::StandaloneSection& section) {
  return {lumetra::lumetra_http_client(section.supabase_url, section.supabase_anon_key, "")};
}

// The coroutine keeps only a reference to `context`, so the context must outlive the await; the
// other arguments are taken by value and live in the frame.
asio::awaitable<Result<json>> standalone_rest_call(const StandaloneRestContext& context, std::string method,
                                                   std::string table, std::string query, std::optional<json> body,
                                                   std::optional<std::string> prefer) {
  co_return co_await lumetra::lumetra_rest_call(context.client, std::move(method), std::move(table), std::move(query),
                                                std::move(prefer), std::move(body));
}

namespace {

// std::from_chars accepts "-" but neither "+" nor leading white space, so both are removed first:
// " +15 " gives 15.
std::optional<std::int64_t> integer_of_text(std::string_view text) {
  text = text::trim_ascii_space(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;  // "+-5" is no number
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first foreign character, so "15m" yields 15 with `end` on the "m";
  // requiring the end of the text rejects it. Overflow arrives as an error code.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first row's `value` of a reply, when the reply is an array with a first row holding one.
std::optional<json> first_value(const Result<json>& reply) {
  // The order matters: a failed reply must not be dereferenced, and front() needs a non-empty
  // array.
  if (!reply || !reply->is_array() || reply->empty()) return std::nullopt;
  const json& row = reply->front();
  // operator[] on a const object requires the key to exist. A JSON null passes this test and
  // counts as a value.
  if (!row.is_object() || !row.contains("value")) return std::nullopt;
  return row["value"];
}

}  // namespace

std::optional<std::int64_t> positive_minutes_value(const json& value) {
  std::optional<std::int64_t> number;
  // Fractions and booleans match neither branch, so 5.0 gives none while 5 and "5" give 5.
  if (value.is_number_integer()) {
    // An unsigned value above the signed range is no setting.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    number = value.get<std::int64_t>();
  } else if (value.is_string()) {
    number = integer_of_text(value.get_ref<const std::string&>());
  }
  if (!number || *number <= 0) return std::nullopt;
  return number;
}

asio::awaitable<std::optional<std::int64_t>> fetch_heartbeat_throttle(const StandaloneRestContext& context,
                                                                      std::optional<std::string> organization_id) {
  const std::string key = net::percent_encode(kHeartbeatThrottleKey);
  if (organization_id && !organization_id->empty()) {
    Result<json> reply =
        co_await standalone_rest_call(context, "GET", "pack_config",
                                      fmt::format("?key=eq.{}&organization_id=eq.{}&station_id=is.null&select=value",
                                                  key, net::percent_encode(*organization_id)));
    // An organisation row holding an unusable value, such as "abc" or null, ends the search with
    // none. A failed request or an empty reply goes on to the global row.
    if (std::optional<json> value = first_value(reply)) co_return positive_minutes_value(*value);
  }
  Result<json> reply = co_await standalone_rest_call(
      context, "GET", "pack_config",
      fmt::format("?key=eq.{}&organization_id=is.null&station_id=is.null&select=value", key));
  std::optional<json> value = first_value(reply);
  if (!value) co_return std::nullopt;
  co_return positive_minutes_value(*value);
}

}  // namespace corvane::standalone
