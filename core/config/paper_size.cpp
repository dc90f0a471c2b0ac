/*
 * Maps the paper table to its keys and offers its two JSON forms, text and value.
 */
#include "core/config/paper_size.hpp"

#include <nlohmann/json.hpp>

namespace corvane::config {

std::string default_paper_source() { return "manual"; }

// Without a record-wide kDefault, both sizes must be present: 4 by 6 without source reads as
// manual, but w_in alone fails.
const codec::RecordInfo& describe(codec::Tag<PaperSize>) {
  static const codec::RecordInfo info = codec::record<PaperSize>("PaperSize")
                                            .field("w_in", &PaperSize::w_in)
                                            .field("h_in", &PaperSize::h_in)
                                            .field("source", &PaperSize::source, codec::kDefault);
  return info;
}

std::string paper_size_json_text_for_tests(const PaperSize& paper) { return codec::write_json(paper); }

// Returning by value needs the full nlohmann header.
nlohmann::json paper_size_json_value_for_tests(const PaperSize& paper) { return codec::to_json_value(paper); }

}  // namespace corvane::config
