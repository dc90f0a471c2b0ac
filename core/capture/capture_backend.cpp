#include "core/capture/capture_backend.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/base/text.hpp"

namespace corvane::capture {
namespace {

std::optional<std::string> non_blank(std::string_view text) {
  const std::string_view trimmed = text::trim_white(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::vector<std::string>> rtsp_args(std::string_view address,
                                           const std::optional<RtspCredentials>& credentials) {
  auto url = build_rtsp_url(address, credentials);
  if (!url) return std::unexpected(std::move(url.error()));
  return rtsp_url_input_args(std::move(*url));
}

}  // namespace

std::vector<std::string> with_live_decoding(std::vector<std::string> args) {
  const auto input = std::find(args.begin(), args.end(), "-i");
  if (input == args.end()) return args;
  const auto option = std::find(args.begin(), input, kLiveDecoderOptions[0]);
  if (option != input) return args;
  args.insert(input, kLiveDecoderOptions.begin(), kLiveDecoderOptions.end());
  return args;
}

std::vector<std::string> rtsp_url_input_args(std::string url) {
  return std::vector<std::string>{
      "-rtsp_transport", "tcp", "-protocol_whitelist", std::string(kRtspProtocolWhitelist), "-i", std::move(url)};
}

std::optional<std::string> choose_uvc_device(const CaptureInputConfig& config) {
  if (auto device = non_blank(config.device)) return device;
  if (config.detected_device) return non_blank(*config.detected_device);
  return std::nullopt;
}

Result<std::vector<std::string>> UvcBackend::open(const CaptureInputConfig& config) const {
  auto device = choose_uvc_device(config);
  if (!device) return fail(std::string(kNoUvcDeviceText));
  std::vector<std::string> args{"-f", "v4l2"};
  if (!config.capture_auto) {
    args.emplace_back("-video_size");
    args.push_back(fmt::format("{}x{}", config.width, config.height));
  }
  args.emplace_back("-i");
  args.push_back(std::move(*device));
  return args;
}

bool UvcBackend::probe(const CaptureInputConfig& config) const { return choose_uvc_device(config).has_value(); }

Result<std::vector<std::string>> RtspBackend::open(const CaptureInputConfig& config) const {
  return rtsp_args(config.device, config.rtsp_credentials);
}

Result<std::vector<std::string>> LavfiBackend::open(const CaptureInputConfig& config) const {
  return std::vector<std::string>{"-re", "-f", "lavfi", "-i",
                                  fmt::format("testsrc2=size={}x{}:rate={}", config.width, config.height, config.fps)};
}

Result<std::vector<std::string>> rtsp_input_args(const VisionSourceEntry& source, bool main_stream,
                                                 std::optional<std::string_view> override_url) {
  std::optional<std::string> address;
  if (override_url) address = non_blank(*override_url);
  if (!address) {
    const auto& stream = main_stream ? source.stream_main : source.stream_sub;
    if (stream) address = non_blank(*stream);
  }
  auto url =
      build_scoped_rtsp_url(address ? *address : source.source_ref, source.credentials, credential_scope(source));
  if (!url) return std::unexpected(std::move(url.error()));
  return rtsp_url_input_args(std::move(*url));
}

CredentialScope credential_scope(const VisionSourceEntry& source) {
  CredentialScope scope;
  if (source.nvr_host) scope.allow(*source.nvr_host);
  scope.allow(source.source_ref);
  if (source.stream_sub) scope.allow(*source.stream_sub);
  if (source.stream_main) scope.allow(*source.stream_main);
  return scope;
}

Result<std::vector<std::string>> resolve_hub_uvc(const VisionSourceEntry& source, bool /*main_stream*/) {
  CaptureInputConfig config;
  config.device = source.source_ref;
  config.width = 1280;
  config.height = 720;
  config.fps = 30;
  return UvcBackend{}.open(config);
}

Result<std::vector<std::string>> resolve_generic_rtsp(const VisionSourceEntry& source, bool main_stream) {
  return rtsp_input_args(source, main_stream, std::nullopt);
}

Result<std::vector<std::string>> resolve_generic_onvif_rtsp(const VisionSourceEntry& source, bool main_stream,
                                                            const std::optional<std::string>& cached_uri) {
  std::optional<std::string_view> override_url;
  if (cached_uri) override_url = *cached_uri;
  return rtsp_input_args(source, main_stream, override_url);
}

}  // namespace corvane::capture
