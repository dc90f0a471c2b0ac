#include "core/vision/ingest/vision_live_stream.hpp"

#include <memory>
#include <utility>

#include <fmt/core.h>

#include "core/base/text.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/vision/ingest/vision_camera_row.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/ingest/vision_roster_sync.hpp"
#include "core/vision/onvif/onvif_media.hpp"

namespace corvane::vision {
namespace {

using Failure = NvrResolveFailure;
using Kind = NvrResolveKind;
using LiveResult = std::expected<NvrLiveStream, NvrResolveFailure>;

std::unexpected<Failure> failure(Kind kind, std::string_view message) {
  return std::unexpected(Failure{kind, std::string(message)});
}

bool has_text(const std::optional<std::string>& text) { return text && !text::trim_white(*text).empty(); }

// The address with the credentials in it when its host is one of the camera's own (an address a
// device named elsewhere goes without them). A refusal is a scheme the live path cannot pull (a
// blank address never reaches here).
Result<std::string> live_url(std::string_view address, const capture::VisionSourceEntry& entry) {
  auto url = capture::build_scoped_rtsp_url(address, entry.credentials, capture::credential_scope(entry));
  if (!url && !text::trim_white(address).empty()) return fail(std::string(kLiveSchemeText));
  return url;
}

LiveResult manual_stream(const capture::VisionSourceEntry& entry) {
  StreamRole role = StreamRole::kMain;
  std::string_view address;
  if (has_text(entry.stream_sub)) {
    role = StreamRole::kSub;
    address = *entry.stream_sub;
  } else if (has_text(entry.stream_main)) {
    address = *entry.stream_main;
  } else {
    address = entry.source_ref;
  }
  address = text::trim_white(address);
  if (address.empty()) return failure(Kind::kChannelUnmatched, kLiveManualAddressBlankText);
  auto url = live_url(address, entry);
  if (!url) return failure(Kind::kChannelUnmatched, url.error().text);
  return NvrLiveStream{std::move(*url), std::nullopt, role, false};
}

Kind enumeration_failure_kind(const SourceStreamsError& error) {
  switch (error.kind) {
    case SourceStreamsError::Kind::kProfilesFailed:
      return error.error.kind == OnvifError::Kind::kAuthRejected ? Kind::kCredentialMissing : Kind::kEnumTimeout;
    case SourceStreamsError::Kind::kNoBaseAddress:
    case SourceStreamsError::Kind::kNoStreamAddress:
    case SourceStreamsError::Kind::kChannelRefused: break;
  }
  return Kind::kChannelUnmatched;
}

}  // namespace

bool is_h265_codec(std::string_view codec) {
  const std::string upper = text::ascii_upper(text::trim_white(codec));
  return upper.find("H265") != std::string::npos || upper.find("HEVC") != std::string::npos;
}

std::expected<PickedStream, NvrResolveFailure> pick_live_stream(const ResolvedStream& main, const ResolvedStream& sub) {
  if (!is_h265_codec(sub.codec)) return PickedStream{StreamRole::kSub, sub};
  if (is_h265_codec(main.codec)) return failure(Kind::kH265TranscodeUnavailable, kLiveOnlyH265Text);
  return PickedStream{StreamRole::kMain, main};
}

boost::asio::awaitable<std::expected<NvrLiveStream, NvrResolveFailure>> resolve_nvr_live_stream(
    std::string camera_id, VisionRingState& state, OnvifRequestOptions options) {
  struct Found {
    std::optional<VisionCameraRow> row;
    std::optional<capture::RtspCredentials> credentials;
  };
  Found found = state.with_registry([&](const IngestRegistry& registry) {
    Found out;
    for (const VisionCameraRow& row : registry.rows) {
      if (row.id == camera_id) {
        out.row = row;
        break;
      }
    }
    if (const auto it = registry.credentials.find(camera_id); it != registry.credentials.end()) {
      out.credentials = it->second;
    }
    return out;
  });

  if (!found.row) co_return failure(Kind::kNotRegisteredLocally, kLiveNotRegisteredText);
  if (found.row->status == "disabled" || found.row->credential_refusal) {
    co_return failure(Kind::kNotRegisteredLocally, kLiveDisabledOrRefusedText);
  }
  const capture::VisionSourceEntry entry = vision_source_from_row(*found.row, std::move(found.credentials));
  const std::string_view code = text::trim_white(entry.adapter_code);
  if (code == kGenericRtspCode) co_return manual_stream(entry);
  if (code != kGenericOnvifRtspCode) {
    co_return failure(Kind::kChannelUnmatched, fmt::format("接入方式「{}」不支持 NVR 直播解析", code));
  }

  if (!entry.credentials || (entry.credentials->username.empty() && entry.credentials->password.empty())) {
    co_return failure(Kind::kCredentialMissing, kLiveNoCredentialsText);
  }

  const std::shared_ptr<OnvifRtspAdapter>& onvif = state.onvif_adapter();
  // Shares the adapter's ownership: the cache lives as long as the adapter.
  std::shared_ptr<OnvifResolutionCache> cache(onvif, &onvif->cache());
  std::optional<ResolvedStream> main = lookup_fresh_resolved_stream(*cache, entry.id, StreamRole::kMain);
  std::optional<ResolvedStream> sub = lookup_fresh_resolved_stream(*cache, entry.id, StreamRole::kSub);
  const bool cache_hit = main && sub;
  if (!cache_hit) {
    auto resolved = co_await resolve_source_streams(entry, cache, std::move(options));
    if (!resolved) co_return failure(enumeration_failure_kind(resolved.error()), resolved.error().error.display());
    main = lookup_resolved_stream(*cache, entry.id, StreamRole::kMain);
    sub = lookup_resolved_stream(*cache, entry.id, StreamRole::kSub);
    if (!main || !sub) co_return failure(Kind::kChannelUnmatched, kLiveCacheNotFilledText);
  }

  auto picked = pick_live_stream(*main, *sub);
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  auto url = live_url(picked->stream.uri, entry);
  if (!url) co_return failure(Kind::kChannelUnmatched, url.error().text);
  std::optional<std::string> codec;
  if (!text::trim_white(picked->stream.codec).empty()) codec = picked->stream.codec;
  co_return NvrLiveStream{std::move(*url), std::move(codec), picked->role, cache_hit};
}

}  // namespace corvane::vision
