#include "core/records/device_records.hpp"

#include <nlohmann/json.hpp>

namespace corvane::records {

const codec::RecordInfo& describe(codec::Tag<DiscoveredScale>) {
  static const codec::RecordInfo info = codec::record<DiscoveredScale>("DiscoveredScale")
                                            .field("device_id", &DiscoveredScale::device_id)
                                            .field("name", &DiscoveredScale::name)
                                            .field("connection", &DiscoveredScale::connection)
                                            .field("address", &DiscoveredScale::address)
                                            .field("state", &DiscoveredScale::state)
                                            .field("family", &DiscoveredScale::family)
                                            .field("name_code", &DiscoveredScale::name_code, codec::kOmitAbsent);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<DiscoveredPrinter>) {
  static const codec::RecordInfo info = codec::record<DiscoveredPrinter>("DiscoveredPrinter")
                                            .field("device_id", &DiscoveredPrinter::device_id)
                                            .field("name", &DiscoveredPrinter::name)
                                            .field("model", &DiscoveredPrinter::model, codec::kOmitAbsent)
                                            .field("connection", &DiscoveredPrinter::connection)
                                            .field("address", &DiscoveredPrinter::address)
                                            .field("state", &DiscoveredPrinter::state)
                                            .field("kind", &DiscoveredPrinter::kind);
  return info;
}

Result<config::ScaleEntry> read_scale_entry_argument(const nlohmann::json& argument) {
  return codec::from_json_value<config::ScaleEntry>(argument);
}

}  // namespace corvane::records
