/*
 * Turns a JSON reply into camera rows. parse_vision_camera_rows hands each array element to
 * read_vision_camera_row, which settles the id first and then fills the other fields by key. The
 * address check runs last, over the three addresses already stored, so a refusal is noted beside
 * the data. No state is kept between calls.
 */
#include "core/vision/ingest/vision_camera_row.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/env/env_text.hpp"
#include "core/records/row_fields.hpp"

namespace corvane::vision {
namespace {

using Json = nlohmann::json;
using records::row_flag;
using records::row_member;
using records::row_text;
using records::row_text_or;
using records::row_trimmed_text;

bool blank(std::string_view text) { return env::trim_space(text).empty(); }

// A stream column: a text, or an object's `ref` text; kept as given unless blank.
std::optional<std::string> stream_ref(const Json& row, std::string_view key) {
  const Json* value = row_member(row, key);
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> text;
  if (value->is_string()) {
    text = value->get<std::string>();
  } else {
    text = row_text(*value, "ref");
  }
  if (!text || blank(*text)) return std::nullopt;
  return text;
}

// An integer that fits i32; fractions and anything outside the range are absent rather than
// wrapped onto another channel.
std::optional<std::int32_t> channel_number(const Json& row) {
  const Json* value = row_member(row, "channel_no");
  if (value == nullptr) return std::nullopt;
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // This test must come before the signed one, because is_number_integer is also true for unsigned
  // values. Read as a signed 64-bit number, 18446744073709551615 would turn into -1 and pass the
  // range check.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    // The limit is widened to 64 bits instead of narrowing n first, so 2147483648 is seen as one
    // too large and gives no channel.
    if (n > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n < kMin || n > kMax) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  // Floating-point values end here even when whole, so 3.0 gives no channel, and neither does the
  // text "3".
  return std::nullopt;
}

}  // namespace

bool stream_address_has_user(std::string_view address) {
  address = env::trim_space(address);
  if (address.empty()) return false;
  if (const auto scheme_end = address.find("://"); scheme_end != std::string_view::npos) {
    address.remove_prefix(scheme_end + 3);
  }
  // Without a "/" find gives npos and substr keeps the whole rest. An "@" later in the path does
  // not count: "cam/a@b" has the authority "cam".
  const std::string_view authority = address.substr(0, address.find('/'));
  return authority.find('@') != std::string_view::npos;
}

std::optional<VisionCameraRow> read_vision_camera_row(const nlohmann::json& row) {
  auto id = row_trimmed_text(row, "id");
  if (!id) return std::nullopt;
  VisionCameraRow out;
  out.id = std::move(*id);
  out.source_ref = row_text(row, "source_ref");
  out.stream_sub = stream_ref(row, "stream_sub");
  out.stream_main = stream_ref(row, "stream_main");
  out.source_type = row_text_or(row, "source_type", "direct_rtsp");
  out.adapter_code = row_text_or(row, "adapter_code", "generic_onvif_rtsp");
  out.nvr_host = row_text(row, "nvr_host");
  out.channel_no = channel_number(row);
  out.status = row_text_or(row, "status", "registered");
  out.credential_set = row_flag(row, "credential_set");
  // The pointers refer to the fields of `out`, so the stored values are what is checked. Absent
  // addresses are skipped before the dereference, and one hit is enough because the refusal text
  // is the same for each.
  for (const auto* address : {&out.source_ref, &out.stream_sub, &out.stream_main}) {
    if (*address && stream_address_has_user(**address)) {
      out.credential_refusal = std::string(kCredentialRefusalText);
      break;
    }
  }
  return out;
}

std::vector<VisionCameraRow> parse_vision_camera_rows(const nlohmann::json& reply) {
  std::vector<VisionCameraRow> out;
  if (!reply.is_array()) return out;
  for (const auto& row : reply) {
    // Rows with the same id are not merged; both are kept in reply order.
    if (auto entry = read_vision_camera_row(row)) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace corvane::vision
