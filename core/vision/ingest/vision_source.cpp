#include "core/vision/ingest/vision_source.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/text.hpp"

namespace corvane::vision {
namespace {

using capture::VisionSourceEntry;
using Args = Result<std::vector<std::string>>;

bool blank(std::string_view text) { return text::trim_white(text).empty(); }
bool blank_or_absent(const std::optional<std::string>& text) { return !text || blank(*text); }

class GenericRtspAdapter final : public SourceAdapter {
 public:
  std::string_view code() const override { return kGenericRtspCode; }
  SourceCapabilities capabilities() const override { return {true, true, false}; }
  Args resolve(const VisionSourceEntry& source, bool main_stream) const override {
    return capture::resolve_generic_rtsp(source, main_stream);
  }
};

// A USB camera on this station: `source_ref` is the V4L2 node the hub lists, used as it is.
class HubUvcAdapter final : public SourceAdapter {
 public:
  std::string_view code() const override { return kHubUvcCode; }
  SourceCapabilities capabilities() const override { return {false, true, false}; }
  Args resolve(const VisionSourceEntry& source, bool main_stream) const override {
    return capture::resolve_hub_uvc(source, main_stream);
  }
};

// Replays a local file endlessly at its own pace. Its job is opening a file, so the whitelist
// allows that and nothing else: the path cannot reach the network or another protocol.
class FileReplayAdapter final : public SourceAdapter {
 public:
  std::string_view code() const override { return kFileReplayCode; }
  SourceCapabilities capabilities() const override { return {false, true, false}; }
  Args resolve(const VisionSourceEntry& source, bool /*main_stream*/) const override {
    const std::string_view path = text::trim_white(source.source_ref);
    if (path.empty()) return fail(std::string(kNoReplayFileText));
    return std::vector<std::string>{"-re", "-stream_loop",   "-1", "-protocol_whitelist", "file",
                                    "-i",  std::string(path)};
  }
};

}  // namespace

OnvifRtspAdapter::OnvifRtspAdapter() : cache_(std::make_shared<OnvifResolutionCache>()) {}

OnvifRtspAdapter::OnvifRtspAdapter(std::shared_ptr<OnvifResolutionCache> cache) : cache_(std::move(cache)) {
  if (!cache_) cache_ = std::make_shared<OnvifResolutionCache>();
}

Args OnvifRtspAdapter::resolve(const VisionSourceEntry& source, bool main_stream) const {
  std::optional<std::string> cached_uri;
  if (auto entry = lookup_resolved_stream(*cache_, source.id, main_stream ? StreamRole::kMain : StreamRole::kSub)) {
    // A blank address falls back to the configured one (rtsp_input_args skips blank overrides).
    cached_uri = std::move(entry->uri);
  }
  return capture::resolve_generic_onvif_rtsp(source, main_stream, cached_uri);
}

std::shared_ptr<SourceAdapter> source_adapter_for(std::string_view code, bool dev_sources_enabled) {
  code = text::trim_white(code);
  if (code == kGenericRtspCode) return std::make_shared<GenericRtspAdapter>();
  if (code == kGenericOnvifRtspCode) return std::make_shared<OnvifRtspAdapter>();
  if (code == kHubUvcCode) return std::make_shared<HubUvcAdapter>();
  if (code == kFileReplayCode && dev_sources_enabled) return std::make_shared<FileReplayAdapter>();
  return nullptr;
}

std::optional<std::string> adapter_for_code(const VisionSourceEntry& source, bool dev_sources_enabled) {
  const std::string_view code = text::trim_white(source.adapter_code);
  if (code == kFileReplayCode && !dev_sources_enabled) return std::string(kFileReplayDevOnlyText);
  if (code.empty()) return std::string(kNoAdapterCodeText);
  if (!source_adapter_for(code, dev_sources_enabled)) {
    std::vector<std::string_view> known{kGenericRtspCode, kGenericOnvifRtspCode, kHubUvcCode};
    if (dev_sources_enabled) known.push_back(kFileReplayCode);
    return fmt::format("不认识的接入方式「{}」，已支持的接入方式：{}", code, fmt::join(known, "、"));
  }
  if ((code == kGenericRtspCode || code == kFileReplayCode) && blank(source.source_ref)) {
    return std::string(kNoSourceRefText);
  }
  if (code == kGenericOnvifRtspCode && blank_or_absent(source.nvr_host) && blank(source.source_ref)) {
    return std::string(kNoOnvifAddressText);
  }
  return std::nullopt;
}

}  // namespace corvane::vision
