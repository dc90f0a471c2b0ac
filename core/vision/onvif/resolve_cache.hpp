#pragma once
// The ONVIF resolution cache: the last resolved main and sub stream of each vision camera, kept in
// memory and mirrored to `vision-resolved-cache.json` in the configuration folder after every
// change. Addresses lose any user name and password before they are stored, so the file never holds
// credentials. A failed save is logged and changes nothing else: the cache only saves requests.
//
// One blocking mutex guards the map and is held across the small save, so the file always holds one
// whole state of the map; never hold it (never call these) across an await.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::vision {

inline constexpr std::string_view kResolvedCacheFileName = "vision-resolved-cache.json";
// Entries younger than this count for the fresh look-up.
inline constexpr std::uint64_t kResolvedStreamFreshSeconds = 600;

struct ResolvedStream {
  std::string uri;  // without user information
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t resolved_at_unix = 0;  // whole seconds; 0 when the clock read before 1970

  bool operator==(const ResolvedStream&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<ResolvedStream>);

using ResolvedStreamMap = std::map<std::string, ResolvedStream>;

enum class StreamRole : std::uint8_t { kMain, kSub };

// "main" or "sub".
std::string_view stream_role_text(StreamRole role);
// "{camera id}|{role}".
std::string resolved_stream_key(std::string_view camera_id, StreamRole role);

// Drops everything up to the last "@" of the authority (after the first "://", up to the next "/"):
// "rtsp://u:p@h:554/s" -> "rtsp://h:554/s". Addresses without "://" or without "@" there stay as
// they are.
std::string strip_uri_userinfo(std::string_view uri);

// Whole seconds since 1970 for a stored entry; 0 before 1970.
std::uint64_t unix_seconds_or_zero(WallTime now);
// Fresh: younger than 600 s (an entry from the future is age 0); before 1970 everything is fresh.
bool resolved_stream_is_fresh(const ResolvedStream& stream, WallTime now);

// Writes the map as indented JSON to `file` (through write_file_atomic), creating its folder when
// missing. Errors: "落盘路径无父目录", or the failing step's text.
Status write_onvif_cache(const std::filesystem::path& file, const ResolvedStreamMap& entries);

class OnvifResolutionCache {
 public:
  // Memory only: nothing is saved.
  explicit OnvifResolutionCache(std::shared_ptr<const Clock> clock = system_clock_ptr());
  // Saved to `file` after every change.
  OnvifResolutionCache(std::filesystem::path file, ResolvedStreamMap entries,
                       std::shared_ptr<const Clock> clock = system_clock_ptr());
  OnvifResolutionCache(const OnvifResolutionCache&) = delete;
  OnvifResolutionCache& operator=(const OnvifResolutionCache&) = delete;

  const std::optional<std::filesystem::path>& file() const { return file_; }
  // A copy of the whole map.
  ResolvedStreamMap snapshot() const;

 private:
  friend void store_resolved_stream(OnvifResolutionCache&, std::string_view, StreamRole, std::string_view, std::string,
                                    std::uint32_t, std::uint32_t);
  friend std::optional<ResolvedStream> lookup_resolved_stream(const OnvifResolutionCache&, std::string_view,
                                                              StreamRole);
  friend std::optional<ResolvedStream> lookup_fresh_resolved_stream(const OnvifResolutionCache&, std::string_view,
                                                                    StreamRole);
  friend void remove_resolved_streams(OnvifResolutionCache&, std::string_view);

  // Saves the map; the caller holds mutex_. Failures are logged.
  void save_locked() const;

  std::optional<std::filesystem::path> file_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  ResolvedStreamMap entries_;
};

// Reads `config_folder`/vision-resolved-cache.json. Any failure (missing, unreadable, not JSON, one
// bad entry) gives an empty cache without a message; the file is replaced by the next save.
std::shared_ptr<OnvifResolutionCache> load_onvif_cache(const std::filesystem::path& config_folder,
                                                       std::shared_ptr<const Clock> clock = system_clock_ptr());

// Stores one stream of a camera (address stripped, stamped now), replacing the former one, and saves.
void store_resolved_stream(OnvifResolutionCache& cache, std::string_view camera_id, StreamRole role,
                           std::string_view uri, std::string codec, std::uint32_t width, std::uint32_t height);
// The stored stream, whatever its age.
std::optional<ResolvedStream> lookup_resolved_stream(const OnvifResolutionCache& cache, std::string_view camera_id,
                                                     StreamRole role);
// The stored stream when it is fresh.
std::optional<ResolvedStream> lookup_fresh_resolved_stream(const OnvifResolutionCache& cache,
                                                           std::string_view camera_id, StreamRole role);
// Drops both streams of a camera and saves.
void remove_resolved_streams(OnvifResolutionCache& cache, std::string_view camera_id);

}  // namespace corvane::vision
