// TOML records: a document read without error writes back to a text that reads to the same record
// (unless the writer refuses the value, which it may for a JSON null or a u64 above the i64 range).
#include <cstdint>

#include "codec_test_records.hpp"
#include "core/base/toml_codec.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
  namespace codec = corvane::codec;
  auto value = codec::read_toml<T>(text);
  if (!value) {
    FUZZ_CHECK(!value.error().text.empty(), "an error says why");
    return;
  }
  auto again = codec::write_toml(*value);
  if (!again) return;
  auto reread = codec::read_toml<T>(*again);
  if (!reread) std::fprintf(stderr, "written:\n%s\nerror: %s\n", again->c_str(), reread.error().text.c_str());
  FUZZ_CHECK(reread.has_value(), "written record reads again");
  FUZZ_CHECK(fuzz::has_nan_token(*again) || *reread == *value, "round trip keeps the record");
  auto third = codec::write_toml(*reread);
  FUZZ_CHECK(third.has_value() && *third == *again, "writing is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  round_trip<codec_test::Mixed>(text);
  round_trip<codec_test::Numbers>(text);
  round_trip<std::map<std::string, codec_test::Snapshot>>(text);
  return 0;
}
