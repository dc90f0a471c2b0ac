#pragma once
// The backend's answer to a log-pull upload grant request: where to upload the compressed log
// segment, the storage key to report back, and the largest compressed size it accepts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::records {

struct GrantResp {
  std::string upload_url;
  std::string object_key;
  std::optional<std::uint64_t> max_gz_bytes;  // absent or null: no stated limit

  bool operator==(const GrantResp&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<GrantResp>);

// The reply body to the record: an object (other members ignored) or the array of exactly the
// three values in order. The error is the codec's text with its position.
Result<GrantResp> read_grant_resp(std::string_view body);

}  // namespace corvane::records
