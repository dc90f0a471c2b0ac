// Local API requests: a request read without error carries the `id` the document holds (the last
// one when repeated), and the reply written for it carries that id again; a failed read names a
// place inside the text. Skipped members are checked for form only: they alone may hold what the
// document reader refuses (invalid UTF-8, numbers out of range, nesting past its limit).
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"
#include "core/ws/frames.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// Whether a kept value passes the document reader's checks, nested `levels` deep in the request.
bool document_clean(const nlohmann::json& value, int levels) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_string()) return corvane::text::is_valid_utf8(value.get_ref<const std::string&>());
  if (!value.is_structured()) return true;
  if (levels + 1 > 127) return false;
  for (const auto& [key, item] : value.items()) {
    if (value.is_object() && !corvane::text::is_valid_utf8(key)) return false;
    if (!document_clean(item, levels + 1)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ws = corvane::ws;
  const auto text = fuzz::as_text(data, size);
  auto request = ws::read_request(text);
  if (!request) {
    fuzz::check_json_position(text, request.error().text);
    return 0;
  }
  auto doc = corvane::codec::parse_json(text);
  if (!doc) {
    // Skipped members are checked for form only (nothing of them is kept); anything else the
    // document reader refuses, the request reader refuses too.
    const auto& why = doc.error().text;
    FUZZ_CHECK(why.starts_with("invalid unicode code point") || why.starts_with("number out of range") ||
                   why.starts_with("recursion limit exceeded"),
               "a readable request is a JSON document");
  }
  FUZZ_CHECK(corvane::text::is_valid_utf8(request->id) && corvane::text::is_valid_utf8(request->action) &&
                 (!request->token || corvane::text::is_valid_utf8(*request->token)) &&
                 (!request->params || document_clean(*request->params, 1)),
             "what a request keeps passes the document reader");
  if (!doc) return 0;
  const nlohmann::json* id = nullptr;
  if (doc->is_object() && doc->contains("id")) id = &(*doc)["id"];
  if (doc->is_array() && !doc->empty()) id = &(*doc)[0];
  FUZZ_CHECK(id != nullptr && id->is_string(), "a request has an id");
  FUZZ_CHECK(id->get<std::string>() == request->id, "the request keeps the document's id");

  for (const auto& reply : {ws::ok_reply(request->id, request->params.value_or(nullptr)),
                            ws::error_reply(request->id, ws::ErrorCode::kBadRequest, "x")}) {
    auto written = corvane::codec::parse_json(ws::write_reply(reply));
    FUZZ_CHECK(written.has_value() && written->is_object(), "a reply is a JSON object");
    FUZZ_CHECK((*written)["id"] == request->id, "the reply answers with the request's id");
  }
  return 0;
}
