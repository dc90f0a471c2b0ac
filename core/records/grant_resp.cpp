/*
 * Reads an upload grant reply through a codec field table.
 */
#include "core/records/grant_resp.hpp"

namespace corvane::records {

const codec::RecordInfo& describe(codec::Tag<GrantResp>) {
  // The array form is read by position, so keep these fields in this order; append no field
  // without changing that form.
  static const codec::RecordInfo info =
      codec::record<GrantResp>("GrantResp")
          .field("upload_url", &GrantResp::upload_url)
          .field("object_key", &GrantResp::object_key)
          .field("max_gz_bytes", &GrantResp::max_gz_bytes);  // the array form must still give it
  return info;
}

Result<GrantResp> read_grant_resp(std::string_view body) { return codec::read_json<GrantResp>(body); }

}  // namespace corvane::records
