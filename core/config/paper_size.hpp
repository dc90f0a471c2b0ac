#pragma once
// The paper a configured printer is loaded with: the optional `paper` table of a printer entry in
// config.toml, also shown in the printer lists of window commands and local API replies.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/base/record_codec.hpp"

namespace corvane::config {

// "manual": a size set by hand, the default of `source`.
std::string default_paper_source();

struct PaperSize {
  float w_in = 0;  // inches; required when read
  float h_in = 0;  // inches; required when read
  std::string source = default_paper_source();

  bool operator==(const PaperSize&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<PaperSize>);

// Window results: compact text, each size as the shortest text of its 32-bit value (4.1 stays 4.1).
std::string paper_size_json_text_for_tests(const PaperSize& paper);
// Local API replies: sizes widened to 64 bits (4.1 becomes 4.099999904632568), keys by name.
nlohmann::json paper_size_json_value_for_tests(const PaperSize& paper);

}  // namespace corvane::config
