#pragma once
// The access methods of a vision camera: each turns the camera's source record into the ffmpeg
// input arguments of its main or sub stream. The adapter table makes them by code, and the source
// record check refuses, before anything starts, a record that cannot work, with a sentence that
// tells the user what to fix.
//
// Threading: adapters are shared between tasks and resolve may run on several threads at once.
// Only the ONVIF adapter holds state: its resolution cache, with a lock of its own.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/vision/onvif/resolve_cache.hpp"

namespace corvane::vision {

inline constexpr std::string_view kGenericRtspCode = "generic_rtsp";
inline constexpr std::string_view kGenericOnvifRtspCode = "generic_onvif_rtsp";
inline constexpr std::string_view kHubUvcCode = "hub_uvc";
// A development source: counts as an access method only while `vision.dev_sources_enabled` is on.
inline constexpr std::string_view kFileReplayCode = "file_replay";

inline constexpr std::string_view kFileReplayDevOnlyText =
    "文件回放源只供开发自测使用，生产环境不能选——请改用真实摄像头源";
inline constexpr std::string_view kNoAdapterCodeText = "这台摄像头还没有指定接入方式（adapter_code 为空），请重新登记";
inline constexpr std::string_view kNoSourceRefText = "这台摄像头还没有填写地址（source_ref 为空），请补上摄像头地址";
inline constexpr std::string_view kNoOnvifAddressText =
    "这台摄像头既没有填 NVR 地址、也没有填摄像头地址，无法连接，请补上其中一个";
inline constexpr std::string_view kNoReplayFileText = "文件回放源还没有指定素材文件路径";

struct SourceCapabilities {
  bool sub_stream = false;           // resolves a sub stream of its own, apart from the main one
  bool main_stream = false;          // resolves a stream at all
  bool channel_enumeration = false;  // can list the channels of an NVR

  bool operator==(const SourceCapabilities&) const = default;
};

class SourceAdapter {
 public:
  virtual ~SourceAdapter() = default;
  virtual std::string_view code() const = 0;
  virtual SourceCapabilities capabilities() const = 0;
  // The ffmpeg input arguments of the main (true) or sub (false) stream, or a refusal for the user.
  virtual Result<std::vector<std::string>> resolve(const capture::VisionSourceEntry& source,
                                                   bool main_stream) const = 0;
};

// "generic_onvif_rtsp": the RTSP input of the address its cache holds for the camera and stream
// (whatever its age), else of the configured address. It never asks the camera itself; the ONVIF
// enumeration that fills the cache is run by its users.
class OnvifRtspAdapter final : public SourceAdapter {
 public:
  // A cache that lives in memory only, dropped with the adapter.
  OnvifRtspAdapter();
  explicit OnvifRtspAdapter(std::shared_ptr<OnvifResolutionCache> cache);

  std::string_view code() const override { return kGenericOnvifRtspCode; }
  SourceCapabilities capabilities() const override { return {true, true, true}; }
  Result<std::vector<std::string>> resolve(const capture::VisionSourceEntry& source, bool main_stream) const override;

  OnvifResolutionCache& cache() const { return *cache_; }

 private:
  std::shared_ptr<OnvifResolutionCache> cache_;
};

// A new adapter for the code (trimmed, case as written), or none. "file_replay" only with the
// development flag; "generic_onvif_rtsp" gets a memory-only cache of its own.
std::shared_ptr<SourceAdapter> source_adapter_for(std::string_view code, bool dev_sources_enabled);

// The source record check: none when the record can be started, else the refusal text. The code is
// trimmed; "hub_uvc" records always pass (a missing device is the resolve's refusal).
std::optional<std::string> adapter_for_code(const capture::VisionSourceEntry& source, bool dev_sources_enabled);

}  // namespace corvane::vision
