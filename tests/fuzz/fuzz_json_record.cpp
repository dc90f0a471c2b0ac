// JSON records: a record read without error writes back (compact and indented) to a text that reads
// to the same record; a failed read names a place inside the text.
#include <cstdint>

#include "codec_test_records.hpp"
#include "core/base/record_codec.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
  namespace codec = corvane::codec;
  auto value = codec::read_json<T>(text);
  if (!value) {
    fuzz::check_json_position(text, value.error().text);
    return;
  }
  for (const std::string& again : {codec::write_json(*value), codec::write_json_indented(*value)}) {
    auto reread = codec::read_json<T>(again);
    if (!reread) std::fprintf(stderr, "written: %s\nerror: %s\n", again.c_str(), reread.error().text.c_str());
    FUZZ_CHECK(reread.has_value(), "written record reads again");
    FUZZ_CHECK(*reread == *value, "round trip keeps the record");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  round_trip<codec_test::Mixed>(text);
  round_trip<codec_test::Numbers>(text);
  round_trip<std::vector<codec_test::Snapshot>>(text);
  return 0;
}
