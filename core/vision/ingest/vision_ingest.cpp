/*
 * Builds the one VisionRingState that the vision tasks share and answers small questions about it.
 * load_vision_ring_state turns the loaded configuration into ring settings, chooses the cache
 * behind the ONVIF adapter and passes both to the state's constructor. The live split functions
 * reach the registry through with_registry, so each look-up or removal is a single step under its
 * mutex. The enabled switch is atomic and is read without that mutex.
 */
#include "core/vision/ingest/vision_ingest.hpp"

#include <algorithm>

#include "core/config/config_store.hpp"
#include "core/logging/logging.hpp"

namespace corvane::vision {
namespace {

const logging::Logger kLog{"corvane_core::vision::vision_ingest"};

}  // namespace

std::uint64_t effective_ring_seconds(std::int64_t configured) {
  // Must come before the cast: -1 as an unsigned value would be huge and end up at the cap instead
  // of the default. So -1 gives 600, 90 stays 90 and 400000000 becomes 315360000.
  if (configured <= 0) return kDefaultRingSeconds;
  return std::min(static_cast<std::uint64_t>(configured), kMaxRingSeconds);
}

// Leaves onvif_ non-null whatever the caller passes, which lets users of onvif_adapter()
// dereference it unchecked.
VisionRingState::VisionRingState(RingSettings settings_in, bool vision_enabled_in, bool dev_sources_enabled_in,
                                 std::shared_ptr<OnvifRtspAdapter> onvif)
    : settings(std::move(settings_in)),
      vision_enabled(vision_enabled_in),
      dev_sources_enabled(dev_sources_enabled_in),
      onvif_(onvif ? std::move(onvif) : std::make_shared<OnvifRtspAdapter>()) {}

std::shared_ptr<VisionRingState> new_vision_ring_index(RingSettings settings, bool vision_enabled,
                                                       bool dev_sources_enabled) {
  return std::make_shared<VisionRingState>(std::move(settings), vision_enabled, dev_sources_enabled);
}

std::shared_ptr<VisionRingState> load_vision_ring_state(const config::HubConfig& config,
                                                        std::shared_ptr<const Clock> clock) {
  const config::VisionSection& vision = config.vision;
  // Tests the configured value, since the effective one no longer shows that the default stepped
  // in. A value above the cap is shortened without a warning.
  if (vision.ring_seconds <= 0) {
    kLog.warn("vision ingest: vision.ring_seconds = {} 不是正数，按默认 {} 秒保留片段环", vision.ring_seconds,
              kDefaultRingSeconds);
  }
  RingSettings settings{.ring_root = {},
                        .ring_seconds = effective_ring_seconds(vision.ring_seconds),
                        .segment_seconds = vision.segment_seconds};
  std::shared_ptr<OnvifRtspAdapter> onvif;
  if (auto folder = config::config_dir()) {
    settings.ring_root = *folder / std::string(kRingFolderName);
    onvif = std::make_shared<OnvifRtspAdapter>(load_onvif_cache(*folder, std::move(clock)));
  } else {
    // Start-up has loaded config.toml from that folder, so this only happens without a home.
    kLog.error("vision ingest: 找不到配置目录，片段环与 ONVIF 解析缓存不可用：{}", folder.error().text);
    // ring_root stays empty on this path, while the adapter still works from a cache held in
    // memory.
    onvif = std::make_shared<OnvifRtspAdapter>(std::make_shared<OnvifResolutionCache>(std::move(clock)));
  }
  return std::make_shared<VisionRingState>(std::move(settings), vision.enabled, vision.dev_sources_enabled,
                                           std::move(onvif));
}

bool vision_ingest_enabled(const VisionRingState& state) { return state.vision_enabled.load(); }

std::optional<LiveSplit> live_split_source(VisionRingState& state, std::string_view camera_id) {
  return state.with_registry([&](const IngestRegistry& registry) -> std::optional<LiveSplit> {
    // Spares building the string key that find() needs when no split is requested.
    if (registry.live_splits.empty()) return std::nullopt;
    const auto it = registry.live_splits.find(std::string(camera_id));
    if (it == registry.live_splits.end()) return std::nullopt;
    // Returned as a copy, because a reference into the table would outlive the lock.
    return it->second;
  });
}

void ingest_split_helper_for_tests(VisionRingState& state, std::string_view camera_id) {
  // The removed request is destroyed after the mutex is released.
  std::optional<LiveSplit> removed;
  state.with_registry([&](IngestRegistry& registry) {
    // For an unknown camera extract() yields an empty node, and nothing changes.
    if (auto node = registry.live_splits.extract(std::string(camera_id))) removed = std::move(node.mapped());
  });
}

}  // namespace corvane::vision
