/*
 * Gives the codec the field table it uses to write a bundle request as JSON.
 */
#include "core/records/result_records.hpp"

namespace corvane::records {

const codec::RecordInfo& describe(codec::Tag<DiagBundleRequest>) {
  using R = DiagBundleRequest;
  // Built once, on the first call; an absent note or requested_at leaves its member out instead of
  // writing null.
  static const codec::RecordInfo info = codec::record<R>("DiagBundleRequest")
                                            .field("id", &R::id)
                                            .field("hours", &R::hours)
                                            .field("note", &R::note, codec::kOmitAbsent)
                                            .field("requested_at", &R::requested_at, codec::kOmitAbsent);
  return info;
}

}  // namespace corvane::records
