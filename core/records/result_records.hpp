#pragma once
// Diagnostic results that the window and the local API only ever receive: bundle requests go out
// as compact text in declaration order (write_json).
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/record_codec.hpp"

namespace corvane::records {

// A diagnostic bundle request waiting for the user's consent.
struct DiagBundleRequest {
  std::string id;
  std::uint32_t hours = 0;  // hours of logs the bundle covers
  std::optional<std::string> note;
  std::optional<std::string> requested_at;

  bool operator==(const DiagBundleRequest&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<DiagBundleRequest>);

}  // namespace corvane::records
