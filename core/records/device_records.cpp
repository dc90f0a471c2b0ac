#include "core/records/device_records.hpp"

#include <nlohmann/json.hpp>

#include "core/devices/scale/scale_protocols.hpp"

namespace corvane::records {

const codec::RecordInfo& describe(codec::Tag<ScaleProtocolPreset>) {
  static const codec::RecordInfo info = codec::record<ScaleProtocolPreset>("ScaleProtocolPreset")
      .field("code", &ScaleProtocolPreset::code)
      .field("name_key", &ScaleProtocolPreset::name_key)
      .field("baud", &ScaleProtocolPreset::baud)
      .field("data_bits", &ScaleProtocolPreset::data_bits)
      .field("parity", &ScaleProtocolPreset::parity)
      .field("stop_bits", &ScaleProtocolPreset::stop_bits)
      .field("poll", &ScaleProtocolPreset::poll);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<DiscoveredScale>) {
  static const codec::RecordInfo info = codec::record<DiscoveredScale>("DiscoveredScale")
      .field("device_id", &DiscoveredScale::device_id)
      .field("name", &DiscoveredScale::name)
      .field("connection", &DiscoveredScale::connection)
      .field("address", &DiscoveredScale::address)
      .field("state", &DiscoveredScale::state)
      .field("family", &DiscoveredScale::family);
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

namespace corvane::devices {

const codec::RecordInfo& describe(codec::Tag<ScaleReading>) {
  static const codec::RecordInfo info = codec::record<ScaleReading>("ScaleReading")
      .field("weight_g", &ScaleReading::weight_g)
      .field("unit", &ScaleReading::unit)
      .field("stable", &ScaleReading::stable);
  return info;
}

}  // namespace corvane::devices
