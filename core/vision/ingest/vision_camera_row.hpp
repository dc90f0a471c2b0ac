#pragma once
// A row of the cloud's `vision_cameras` table as the vision roster holds it. The reader picks
// fields by key and gives defaults for missing or mistyped ones instead of refusing the row; only a
// row without a usable id yields nothing. Stream columns are read leniently (a text, or an object's
// `ref` text), since the cloud's column shapes are not fixed anywhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::vision {

inline constexpr std::string_view kCredentialRefusalText =
    "云端登记的流地址带了账号密码，已拒绝使用，请改登记不带凭证的地址";

struct VisionCameraRow {
  std::string id;  // trimmed
  std::optional<std::string> source_ref;
  std::optional<std::string> stream_sub;  // as given; absent when blank
  std::optional<std::string> stream_main;
  std::string source_type = "direct_rtsp";
  std::string adapter_code = "generic_onvif_rtsp";
  std::optional<std::string> nvr_host;
  std::optional<std::int32_t> channel_no;  // an integer within the i32 range, else absent
  std::string status = "registered";
  bool credential_set = false;
  // kCredentialRefusalText when a stream address carries a user name; the row is read all the same.
  std::optional<std::string> credential_refusal;

  bool operator==(const VisionCameraRow&) const = default;
};

// Whether a stream address (trimmed, not empty) has "@" in its authority: the text after the first
// "://" (or the whole text without one) up to the first "/".
bool stream_address_has_user(std::string_view address);

// One row; none when `id` is missing, not a text or blank after trimming.
std::optional<VisionCameraRow> read_vision_camera_row(const nlohmann::json& row);

// The rows of a reply: its array elements that yield one, in order; any other reply gives none.
std::vector<VisionCameraRow> parse_vision_camera_rows(const nlohmann::json& reply);

}  // namespace corvane::vision
