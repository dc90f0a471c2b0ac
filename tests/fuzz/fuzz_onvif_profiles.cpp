// GetProfiles answers: a profile's token is the decoded value (xml_unescape) of a token="..."
// attribute of the answer, its other texts are pieces of the answer as they stand, and every
// profile's window stays inside the answer and within its size limit.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/vision/onvif/onvif_scan.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// Every token="..." value of the answer that ends before the tag does, decoded as the parser does.
std::set<std::string> decoded_token_values(std::string_view answer) {
  static constexpr std::string_view kToken = "token=\"";
  std::set<std::string> values;
  for (auto at = answer.find(kToken); at != std::string_view::npos; at = answer.find(kToken, at + 1)) {
    const auto begin = at + kToken.size();
    const auto end = answer.find('"', begin);
    if (end == std::string_view::npos) break;
    const std::string_view raw = answer.substr(begin, end - begin);
    if (raw.find('>') == std::string_view::npos) values.insert(corvane::vision::xml_unescape(raw));
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer = fuzz::as_text(data, size);
  const auto profiles = corvane::vision::parse_onvif_profiles(answer);
  if (!profiles.empty()) {
    const auto tokens = decoded_token_values(answer);
    for (const auto& p : profiles) {
      FUZZ_CHECK(tokens.contains(p.token), "a profile token is a decoded token attribute of the answer");
      for (const std::string_view text :
           {std::string_view(p.name), std::string_view(p.encoding), std::string_view(p.source_token)}) {
        FUZZ_CHECK(answer.find(text) != std::string_view::npos, "a profile text is a piece of the answer");
      }
    }
  }
  for (std::size_t start = 0; start <= size; start += 997) {
    const auto segment = corvane::vision::onvif_profile_segment(answer, start);
    FUZZ_CHECK(segment.size() <= corvane::vision::kProfileSegmentBytes, "the window keeps its limit");
    FUZZ_CHECK(segment.data() == answer.data() + start, "the window starts where asked");
  }
  return 0;
}
