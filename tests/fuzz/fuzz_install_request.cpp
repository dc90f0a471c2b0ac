// Install requests reach the update service from another process: whatever the bytes, the reader
// answers "bad_request" or "unsupported_version", or gives a request of protocol version 1 with
// no blank member that the hub's writer writes back to the same request. The hub's reading of a
// reply gets the same bytes.
#include <cstdint>

#include "core/base/text.hpp"
#include "core/update/install_protocol.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace update = corvane::update;
  const auto text = fuzz::as_text(data, size);
  auto request = update::parse_install_request(text);
  if (!request) {
    FUZZ_CHECK(request.error().text == "bad_request" || request.error().text == "unsupported_version",
               "a refused request gets a request error code");
  } else {
    FUZZ_CHECK(request->v == 1, "an accepted request is of version 1");
    for (const auto* member :
         {&request->command_id, &request->package_path, &request->target_version, &request->brand}) {
      FUZZ_CHECK(!corvane::text::trim_white(*member).empty(), "no accepted member is blank");
      FUZZ_CHECK(corvane::text::is_valid_utf8(*member), "accepted members are text");
    }
    auto again = update::parse_install_request(update::write_install_request(*request));
    FUZZ_CHECK(again.has_value(), "the hub's request is read back");
    FUZZ_CHECK(again->command_id == request->command_id && again->package_path == request->package_path &&
                   again->target_version == request->target_version && again->brand == request->brand,
               "the request reads back unchanged");
  }
  auto reply = update::read_install_reply(text);
  if (!reply) {
    FUZZ_CHECK(reply.error().text == "bad_response_json" || reply.error().text == "response_missing_ok",
               "reply errors are the client's texts");
  }
  return 0;
}
