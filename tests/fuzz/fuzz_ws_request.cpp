// Local API requests: a request read without error carries the `id` the document holds (the last
// one when repeated), and the reply written for it carries that id again; a failed read names a
// place inside the text. Only bytes of skipped members may be invalid UTF-8.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/ws/frames.hpp"
#include "tests/fuzz/fuzz_check.hpp"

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
    // Skipped members are not checked for UTF-8 (nothing of them is kept); anything else the
    // document reader refuses, the request reader refuses too.
    FUZZ_CHECK(doc.error().text.starts_with("invalid unicode code point"), "a readable request is a JSON document");
    return 0;
  }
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
