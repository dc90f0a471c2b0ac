#pragma once
// Live view of a network camera: one pullable RTSP address, with the camera's credentials in it
// when its host is one of the camera's own (capture::credential_scope), from the last roster copy
// and either the ONVIF resolution cache or a fresh enumeration. The sub
// stream is taken unless it is H.265. Every failure carries a kind that the live gateway turns into
// its reason code, and a sentence for the user.
//
// The returned address holds the camera's password: nothing here logs it, and callers log it only
// through mask_url_password.
//
// Threading: any task; the registry lock is held only for the copy of the row and the credentials,
// never across an ONVIF request.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/vision/onvif/onvif_client.hpp"
#include "core/vision/onvif/resolve_cache.hpp"

namespace corvane::vision {

class VisionRingState;

inline constexpr std::string_view kLiveNotRegisteredText = "这台相机没有在本机登记（云端行未同步到本机）";
inline constexpr std::string_view kLiveDisabledOrRefusedText = "这台相机在本机已停用或被云端地址防线拒绝";
inline constexpr std::string_view kLiveNoCredentialsText = "本机保险库里没有这台相机的凭证，请先在本地补录 NVR 凭证";
inline constexpr std::string_view kLiveCacheNotFilledText = "枚举完成但解析缓存未回填，无法确认通道流地址";
inline constexpr std::string_view kLiveOnlyH265Text = "这台相机只有 H.265 码流，本机暂无可用的转码通道，直播不可用";
inline constexpr std::string_view kLiveManualAddressBlankText = "这台相机的手填流地址为空，无法拉流";
inline constexpr std::string_view kLiveSchemeText = "这台相机的流地址不是 rtsp:// 或 rtsps://，无法用于直播";

struct NvrLiveStream {
  std::string url;  // with the credentials: log only masked
  std::optional<std::string> codec;
  StreamRole role = StreamRole::kMain;
  bool cache_hit = false;

  bool operator==(const NvrLiveStream&) const = default;
};

// The numbers are fixed: the live gateway maps them to its reason codes.
enum class NvrResolveKind : std::uint8_t {
  kNotRegisteredLocally = 0,
  kEnumTimeout = 1,
  kChannelUnmatched = 2,
  kCredentialMissing = 3,
  kStreamUnreachable = 4,    // not produced here
  kH265NoTranscodeOnPi = 5,  // not produced here
  kH265TranscodeUnavailable = 6,
};

struct NvrResolveFailure {
  NvrResolveKind kind = NvrResolveKind::kChannelUnmatched;
  std::string message;  // shown and logged as it is

  bool operator==(const NvrResolveFailure&) const = default;
};

// Whether a codec name, trimmed and upper-cased (ASCII), contains "H265" or "HEVC".
bool is_h265_codec(std::string_view codec);

struct PickedStream {
  StreamRole role = StreamRole::kMain;
  ResolvedStream stream;

  bool operator==(const PickedStream&) const = default;
};

// The sub stream unless it is H.265; then the main one, unless that is H.265 too (kind 6).
std::expected<PickedStream, NvrResolveFailure> pick_live_stream(const ResolvedStream& main, const ResolvedStream& sub);

// The camera (id compared byte for byte) as a live stream. `options` bound and stamp the ONVIF
// requests of an enumeration.
boost::asio::awaitable<std::expected<NvrLiveStream, NvrResolveFailure>> resolve_nvr_live_stream(
    std::string camera_id, VisionRingState& state, OnvifRequestOptions options = {});

}  // namespace corvane::vision
