#pragma once
// ONVIF media profiles: GetProfiles and one GetStreamUri per profile turn a device's profiles into
// RTSP addresses, grouped into channels by the video source each profile shows. Discovery lists
// every channel (resolve_onvif_profiles); a registered camera takes the main and sub stream of its
// channel number and records both in the resolution cache (resolve_source_streams).
//
// A registered channel number is only honoured when the device says which profile shows which
// source: the hub would rather refuse than record the wrong camera's picture.
//
// Requests run strictly one after another; the only shared state is the resolution cache.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/capture/capture_backend.hpp"
#include "core/vision/onvif/onvif_client.hpp"
#include "core/vision/onvif/onvif_scan.hpp"
#include "core/vision/onvif/resolve_cache.hpp"

namespace corvane::vision {

inline constexpr std::string_view kNoStreamUriText = "ONVIF 设备没有返回流地址";
inline constexpr std::string_view kNoChannelsText = "ONVIF 设备没有返回任何通道，请检查设备是否在线、ONVIF 是否已开启";
inline constexpr std::string_view kNoOnvifBaseText = "这台摄像头没有可用的 ONVIF 地址（未填 NVR 地址/摄像头地址）";
inline constexpr std::string_view kMissingSourceTokenText =
    "设备枚举结果缺少视频源标识（SourceToken），无法确认各通道的对应关系，已拒绝猜选流——请核对登记的通道号，或换用手工登记流地址的方式";
// resolve_onvif_profiles: profiles, but none gave an address.
inline constexpr std::string_view kNoStreamUriCode = "no_stream_uri";
// A stream address the device named on a host that is neither its own nor one the user configured:
// it is used without the login.
inline constexpr std::string_view kForeignStreamHostCode = "ONVIF_URI_FOREIGN_HOST";

struct ProfileStream {
  OnvifProfile profile;
  std::string uri;  // without user information

  bool operator==(const ProfileStream&) const = default;
};

// The largest (main) and smallest (sub) picture of one channel; may be the same profile.
struct ChannelStreams {
  ProfileStream main;
  ProfileStream sub;

  bool operator==(const ChannelStreams&) const = default;
};

struct OnvifChannel {
  std::string name;
  std::string main_uri;
  std::string main_encoding;
  std::uint32_t main_width = 0;
  std::uint32_t main_height = 0;
  std::string sub_uri;
  std::string sub_encoding;
  std::uint32_t sub_width = 0;
  std::uint32_t sub_height = 0;
  std::int32_t channel_index = 0;  // the group's position, from 0
  // The numbers at the end of the source tokens contradict taking the position as the index.
  bool index_inferred = false;

  bool operator==(const OnvifChannel&) const = default;
};

// Trimmed, trailing "/" removed; "http://" put in front unless it holds "://" already.
std::string normalize_onvif_base(std::string_view text);

// The device address of a camera: its NVR host when set, else the host (and port) of its
// source_ref as "http://host[:port]"; none when neither gives one.
std::optional<std::string> onvif_base_url(const capture::VisionSourceEntry& source);

// Groups by trimmed source token in order of first appearance; profiles keep their order.
std::vector<std::vector<ProfileStream>> group_by_source_token(const std::vector<ProfileStream>& streams);

std::vector<OnvifChannel> build_onvif_channels(const std::vector<ProfileStream>& streams);

// The main and sub stream of the registered channel (absent: 0), or the refusal for the user.
std::expected<ChannelStreams, std::string> select_channel_streams(const std::vector<ProfileStream>& streams,
                                                                  std::optional<std::int32_t> channel_no);

struct OnvifEnumeration {
  std::size_t profile_count = 0;       // profiles in the GetProfiles answer
  std::vector<ProfileStream> streams;  // those that gave an address, in profile order
};

// GetProfiles on the media service, then GetStreamUri per profile. A profile whose address request
// fails (or has no Uri) is skipped with a warning; only a GetProfiles failure fails.
boost::asio::awaitable<OnvifResult<OnvifEnumeration>> enumerate_onvif_streams(
    std::string base, std::optional<CameraCredentials> credentials, OnvifRequestOptions options = {});

// An ONVIF error as it came, or Other "no_stream_uri" with `no_stream_address` set, which callers
// tell apart by the flag.
struct OnvifProfilesError : OnvifError {
  bool no_stream_address = false;  // there were profiles, but none gave an address
};

// Every channel of a device; an empty list when it has no profiles; Other "no_stream_uri" when no
// profile gave an address.
boost::asio::awaitable<std::expected<std::vector<OnvifChannel>, OnvifProfilesError>> resolve_onvif_profiles(
    std::string base, std::optional<CameraCredentials> credentials, OnvifRequestOptions options = {});

struct SourceStreams {
  ChannelStreams streams;
  std::size_t stream_count = 0;  // profiles that gave an address
};

struct SourceStreamsError {
  enum class Kind : std::uint8_t {
    kNoBaseAddress,    // Other kNoOnvifBaseText
    kProfilesFailed,   // GetProfiles failed: the error as it came
    kNoStreamAddress,  // Other kNoChannelsText
    kChannelRefused,   // Other with the channel selection's refusal
  };
  Kind kind = Kind::kProfilesFailed;
  OnvifError error;
};

// Resolves a registered camera's channel and stores its main, then its sub stream in the cache.
// On failure the cache is left as it was. A stream on a host outside the camera's credential scope
// is stored as well (it is used without the login) and logged with kForeignStreamHostCode.
boost::asio::awaitable<std::expected<SourceStreams, SourceStreamsError>> resolve_source_streams(
    capture::VisionSourceEntry source, std::shared_ptr<OnvifResolutionCache> cache, OnvifRequestOptions options = {});

}  // namespace corvane::vision
