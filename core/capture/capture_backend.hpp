#pragma once
// The input part of every ffmpeg command that reads a camera: the three capture backends of the
// recorder (uvc: a V4L2 node, rtsp: a network camera, lavfi: a test pattern) and the input
// arguments of a vision camera source. Pure: they build argument lists and start nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/capture/rtsp_url.hpp"

namespace corvane::capture {

// The protocols an RTSP input may use. Every RTSP input carries it, so that a camera address can
// never make ffmpeg open a local file or another protocol behind the RTSP demuxer.
inline constexpr std::string_view kRtspProtocolWhitelist = "rtsp,rtsps,tcp,tls,udp,rtp,srtp";

// Decoder options for an input whose pictures someone waits on (a live viewer, a detector): slice
// threads only. With frame threads (ffmpeg's default) the decoder holds back one picture per thread
// and starts one thread per core, so the delay grows with the machine (1.6 s at 10 fps on 16
// cores). Cameras send one slice per picture, so this decodes on one core, which keeps up with a
// 1080p30 camera several times over; it changes no decoded picture.
inline constexpr std::array<std::string_view, 2> kLiveDecoderOptions{"-thread_type", "slice"};

// `args` with kLiveDecoderOptions right before the first "-i", so that they apply to that input's
// decoder whatever its demuxer; unchanged when they are there already or there is no "-i".
std::vector<std::string> with_live_decoding(std::vector<std::string> args);

// "-rtsp_transport" "tcp" "-protocol_whitelist" kRtspProtocolWhitelist "-i" <url>, for a URL
// already built (build_rtsp_url) and checked to be rtsp:// or rtsps://.
std::vector<std::string> rtsp_url_input_args(std::string url);

inline constexpr std::string_view kNoUvcDeviceText =
    "未配置摄像头设备，且没有发现可用的 USB 摄像头，请插好摄像头或在配置里填写设备";

// What a backend builds its input from (the recorder's settings of one camera).
struct CaptureInputConfig {
  std::string device;                               // uvc: a V4L2 node path; rtsp: the camera address
  std::optional<RtspCredentials> rtsp_credentials;  // rtsp only
  std::optional<std::string> detected_device;       // uvc: the listing's pick when `device` is blank
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;      // lavfi only
  bool capture_auto = false;  // uvc: no picture size asked, the camera chooses

  bool operator==(const CaptureInputConfig&) const = default;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual std::string_view name() const = 0;
  // The ffmpeg input arguments, or an error text for the user.
  virtual Result<std::vector<std::string>> open(const CaptureInputConfig& config) const = 0;
  // Whether the backend can open something now.
  virtual bool probe(const CaptureInputConfig& /*config*/) const { return true; }
};

// "-f" "v4l2" ["-video_size" "WxH" unless capture_auto] "-i" <node>. The node is the configured
// device or else the detected one; callers map configured device names to node paths first.
class UvcBackend final : public CaptureBackend {
 public:
  std::string_view name() const override { return "uvc"; }
  Result<std::vector<std::string>> open(const CaptureInputConfig& config) const override;
  bool probe(const CaptureInputConfig& config) const override;
};

// "-rtsp_transport" "tcp" "-protocol_whitelist" kRtspProtocolWhitelist "-i" <build_rtsp_url>.
class RtspBackend final : public CaptureBackend {
 public:
  std::string_view name() const override { return "rtsp"; }
  Result<std::vector<std::string>> open(const CaptureInputConfig& config) const override;
};

// "-re" "-f" "lavfi" "-i" "testsrc2=size=WxH:rate=FPS"; never fails.
class LavfiBackend final : public CaptureBackend {
 public:
  std::string_view name() const override { return "lavfi"; }
  Result<std::vector<std::string>> open(const CaptureInputConfig& config) const override;
};

// `device` trimmed when not blank, else `detected_device` trimmed when not blank, else none.
std::optional<std::string> choose_uvc_device(const CaptureInputConfig& config);

// A vision camera source as the roster builds it from the cloud row and the stored credentials.
struct VisionSourceEntry {
  std::string id;
  std::string source_type;
  std::string adapter_code;
  std::string source_ref;  // the camera address (for hub_uvc: the V4L2 node); empty when unset
  std::optional<std::string> nvr_host;
  std::optional<std::string> stream_sub;
  std::optional<std::string> stream_main;
  std::optional<RtspCredentials> credentials;
  std::optional<std::int32_t> channel_no;

  bool operator==(const VisionSourceEntry&) const = default;
};

// The hosts the user wrote into the source's settings (`nvr_host`, `source_ref`, `stream_sub`,
// `stream_main`), which include the host its ONVIF requests go to: where its login may be sent.
CredentialScope credential_scope(const VisionSourceEntry& source);

// RTSP input arguments of a source: the override when not blank, else the wanted stream's URL
// (main or sub, never the other) when not blank, else `source_ref`; then build_scoped_rtsp_url with
// the source's credentials and credential_scope, whose refusal is passed on. An override a device
// named on another host thus gets no login.
Result<std::vector<std::string>> rtsp_input_args(const VisionSourceEntry& source, bool main_stream,
                                                 std::optional<std::string_view> override_url);

// The resolve operations of the source adapters hub_uvc, generic_rtsp and generic_onvif_rtsp.
// hub_uvc: the uvc backend at 1280x720, 30 fps, with the picture size (main/sub ignored).
Result<std::vector<std::string>> resolve_hub_uvc(const VisionSourceEntry& source, bool main_stream);
Result<std::vector<std::string>> resolve_generic_rtsp(const VisionSourceEntry& source, bool main_stream);
// `cached_uri`: the stream URI the ONVIF adapter's cache holds for this source and role, if any;
// it takes the place of the source's own addresses.
Result<std::vector<std::string>> resolve_generic_onvif_rtsp(const VisionSourceEntry& source, bool main_stream,
                                                            const std::optional<std::string>& cached_uri);

}  // namespace corvane::capture
