#include "core/vision/onvif/resolve_cache.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/logging/logging.hpp"

namespace corvane::vision {
namespace fs = std::filesystem;

const logging::Logger kLog{"corvane_core::vision::resolve_cache"};

const codec::RecordInfo& describe(codec::Tag<ResolvedStream>) {
  static const codec::RecordInfo info = codec::record<ResolvedStream>("ResolvedStream")
                                            .field("uri", &ResolvedStream::uri)
                                            .field("codec", &ResolvedStream::codec)
                                            .field("width", &ResolvedStream::width)
                                            .field("height", &ResolvedStream::height)
                                            .field("resolved_at_unix", &ResolvedStream::resolved_at_unix);
  return info;
}

std::string_view stream_role_text(StreamRole role) { return role == StreamRole::kMain ? "main" : "sub"; }

std::string resolved_stream_key(std::string_view camera_id, StreamRole role) {
  return fmt::format("{}|{}", camera_id, stream_role_text(role));
}

std::string strip_uri_userinfo(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::string(uri);
  const std::string_view rest = uri.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  return fmt::format("{}://{}{}", uri.substr(0, scheme_end), authority.substr(at + 1), rest.substr(authority.size()));
}

std::uint64_t unix_seconds_or_zero(WallTime now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool resolved_stream_is_fresh(const ResolvedStream& stream, WallTime now) {
  if (now.time_since_epoch().count() < 0) return true;
  const std::uint64_t seconds = unix_seconds_or_zero(now);
  const std::uint64_t age = seconds > stream.resolved_at_unix ? seconds - stream.resolved_at_unix : 0;
  return age < kResolvedStreamFreshSeconds;
}

Status write_onvif_cache(const fs::path& file, const ResolvedStreamMap& entries) {
  const fs::path folder = file.parent_path();
  if (folder.empty()) return fail("落盘路径无父目录");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failf("cannot create {}: {}", folder.string(), ec.message());
  return write_file_atomic(file, codec::write_json_indented(entries));
}

OnvifResolutionCache::OnvifResolutionCache(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

OnvifResolutionCache::OnvifResolutionCache(fs::path file, ResolvedStreamMap entries, std::shared_ptr<const Clock> clock)
    : file_(std::move(file)), clock_(std::move(clock)), entries_(std::move(entries)) {}

ResolvedStreamMap OnvifResolutionCache::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void OnvifResolutionCache::save_locked() const {
  if (!file_) return;
  if (auto st = write_onvif_cache(*file_, entries_); !st) {
    kLog.warn("vision onvif: 解析缓存落盘失败（不影响拉流）：{}", st.error().text);
  }
}

std::shared_ptr<OnvifResolutionCache> load_onvif_cache(const fs::path& config_folder,
                                                       std::shared_ptr<const Clock> clock) {
  fs::path file = config_folder / std::string(kResolvedCacheFileName);
  ResolvedStreamMap entries;
  if (auto text = read_file_if_exists(file); text && *text) {
    if (auto map = codec::read_json<ResolvedStreamMap>(**text)) entries = std::move(*map);
  }
  return std::make_shared<OnvifResolutionCache>(std::move(file), std::move(entries), std::move(clock));
}

void store_resolved_stream(OnvifResolutionCache& cache, std::string_view camera_id, StreamRole role,
                           std::string_view uri, std::string codec, std::uint32_t width, std::uint32_t height) {
  ResolvedStream value{strip_uri_userinfo(uri), std::move(codec), width, height,
                       unix_seconds_or_zero(cache.clock_->wall_now())};
  std::lock_guard lock(cache.mutex_);
  cache.entries_.insert_or_assign(resolved_stream_key(camera_id, role), std::move(value));
  cache.save_locked();
}

std::optional<ResolvedStream> lookup_resolved_stream(const OnvifResolutionCache& cache, std::string_view camera_id,
                                                     StreamRole role) {
  const std::string key = resolved_stream_key(camera_id, role);
  std::lock_guard lock(cache.mutex_);
  const auto it = cache.entries_.find(key);
  if (it == cache.entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<ResolvedStream> lookup_fresh_resolved_stream(const OnvifResolutionCache& cache,
                                                           std::string_view camera_id, StreamRole role) {
  auto found = lookup_resolved_stream(cache, camera_id, role);
  if (found && !resolved_stream_is_fresh(*found, cache.clock_->wall_now())) return std::nullopt;
  return found;
}

void remove_resolved_streams(OnvifResolutionCache& cache, std::string_view camera_id) {
  std::lock_guard lock(cache.mutex_);
  cache.entries_.erase(resolved_stream_key(camera_id, StreamRole::kMain));
  cache.entries_.erase(resolved_stream_key(camera_id, StreamRole::kSub));
  cache.save_locked();
}

}  // namespace corvane::vision
