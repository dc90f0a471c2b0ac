// The ONVIF answer scanners on arbitrary text: the first byte picks the local name asked for, the
// rest is the answer. What comes back is a trimmed piece of the answer itself, and a number read
// from an element is exactly that element's text. The WS-Discovery scanners: every element text is
// a piece of the answer trimmed of Unicode white space, and a scope value carries no "%20" and stays
// valid UTF-8 when the answer is.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/text.hpp"
#include "core/vision/onvif/onvif_scan.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kNames[] = {"Uri",         "Name",         "Width", "Height",
                                                "SourceToken", "Manufacturer", "Model", "Profiles"};
  const std::string_view name = kNames[data[0] % std::size(kNames)];
  const std::string_view xml = fuzz::as_text(data + 1, size - 1);

  const auto text = corvane::vision::element_text(xml, name);
  if (text) {
    FUZZ_CHECK(inside(*text, xml), "the text is a piece of the answer");
    FUZZ_CHECK(text->empty() || (!is_space(text->front()) && !is_space(text->back())), "the text is trimmed");
  }
  const auto number = corvane::vision::element_integer(xml, name);
  if (number) {
    FUZZ_CHECK(text.has_value(), "a number comes from an element text");
    std::string_view digits = *text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t again = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), again);
    FUZZ_CHECK(ec == std::errc() && end == digits.data() + digits.size() && again == *number,
               "the number is the whole element text");
  }

  for (const std::string_view wanted : {name, std::string_view("XAddrs"), std::string_view("Scopes")}) {
    for (const auto piece : corvane::vision::xml_element_texts(xml, wanted)) {
      FUZZ_CHECK(inside(piece, xml), "an element text is a piece of the answer");
      FUZZ_CHECK(corvane::text::trim_white(piece) == piece, "an element text is trimmed");
    }
  }
  const bool valid = corvane::text::is_valid_utf8(xml);
  for (const std::string_view key : {name, std::string_view("name"), std::string_view("hardware")}) {
    const auto value = corvane::vision::scope_value(xml, key);
    if (!value) continue;
    FUZZ_CHECK(!value->empty(), "a scope value is not empty");
    FUZZ_CHECK(value->find("%20") == std::string::npos, "%20 is decoded");
    FUZZ_CHECK(!valid || corvane::text::is_valid_utf8(*value), "valid in, valid out");
  }
  return 0;
}
