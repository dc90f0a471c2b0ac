#pragma once
// The environment snapshot: a sorted-key JSON report on the station computer (operating system
// and its baseline, ffmpeg and its drawtext filter, the PDF engine, the measuring helper's Python
// with numpy and scipy, the clock offset to the cloud backend, the recordings volume) with a
// SipHash-1-3 fingerprint. A collection runs outside programs and one HTTP request, so it is cached
// for 24 h; per key, a `sent` map remembers which report a caller already delivered.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/env/ffmpeg_locate.hpp"
#include "core/env/system_facts.hpp"

namespace corvane::env {

struct EnvSnapshot {
  std::string os_version;  // one-line description (PRETTY_NAME of os-release, else "Linux")
  std::string arch;        // uname machine
  nlohmann::json report;   // keys in ascending byte order
  std::uint64_t fingerprint = 0;
};

struct CloudCoordinates {
  std::string base_url;
  std::string anon_key;  // secret: sent in two headers, never logged
};

// What a collection is told by its caller (filled from the hub configuration).
struct EnvInputs {
  std::filesystem::path recordings_folder;  // the Lumetra recordings folder
  std::string python_setting;               // the measuring helper's interpreter setting, as written
  std::optional<CloudCoordinates> cloud;
  std::optional<std::filesystem::path> program_folder = running_program_folder();
};

// How a collection runs; tests replace the clock, the fact files and the fixed ffmpeg locations.
struct EnvProbeOptions {
  std::shared_ptr<const Clock> clock = system_clock_ptr();
  FactSource facts;
  std::vector<std::filesystem::path> fixed_ffmpeg = fixed_ffmpeg_locations();
  std::chrono::milliseconds child_timeout = kHiddenCommandTimeout;
  std::chrono::milliseconds http_timeout{10'000};
  // The printing module's PDF engine check, handed in by the program's wiring; empty: no engine.
  std::function<bool()> pdf_engine_check;
};

// The report's PDF engine fact: the options' check, false without one.
bool pdf_engine_present(const EnvProbeOptions& options);

// --- ffmpeg ---
struct FfmpegFacts {
  std::optional<std::filesystem::path> path;  // the accepted candidate
  std::optional<std::string> version;
  bool drawtext = false;
  std::string resolved_from = "none";  // "bundled", "homebrew", "system" or "none"
  // What the hub uses and the found ffmpeg lacks, as "encoder:libx264", "muxer:mp4" or
  // "filter:overlay"; empty when nothing is missing or no ffmpeg was found.
  std::vector<std::string> missing;
};

// The encoders, muxers and filters the recorder, the packages and the live views run ffmpeg with.
inline constexpr std::string_view kFfmpegNeededEncoders[] = {"libx264", "aac", "mjpeg"};
inline constexpr std::string_view kFfmpegNeededMuxers[] = {"mp4", "segment", "fifo", "image2"};
inline constexpr std::string_view kFfmpegNeededFilters[] = {"drawtext",  "overlay", "scale",
                                                            "scale2ref", "format",  "colorchannelmixer"};

// "ffmpeg version n6.1.1-3 ..." gives 6.1.1-3; a first word not starting with a digit gives nothing.
std::optional<std::string> parse_ffmpeg_version_line(std::string_view line);
std::string ffmpeg_resolved_from(const std::optional<std::filesystem::path>& accepted,
                                 const std::vector<std::filesystem::path>& shipped);
// Runs the candidates in order with "-version"; the first that exits with 0 is run again with
// "-hide_banner" and "-encoders", "-muxers" and "-filters" for what the hub needs. Blocks.
FfmpegFacts probe_ffmpeg(const std::vector<std::filesystem::path>& candidates,
                         const std::vector<std::filesystem::path>& shipped,
                         std::chrono::milliseconds timeout = kHiddenCommandTimeout);

// --- measuring helper's Python ---
// The 254-byte script run with "-c".
extern const std::string_view kPythonProbeScript;

struct PythonProbeOutput {
  std::optional<std::string> version;
  bool numpy = false;
  bool scipy = false;
};
PythonProbeOutput parse_python_probe_output(std::string_view text);

struct PythonSidecar {
  std::string mode = "none";  // "embedded", "system" or "none"
  bool present = false;
  std::optional<std::string> version;
  bool numpy = false;
  bool scipy = false;
};
// Runs the trimmed setting with the probe script. Blocks.
PythonSidecar probe_python_sidecar(std::string_view setting, const std::optional<std::filesystem::path>& program_folder,
                                   std::chrono::milliseconds timeout = kHiddenCommandTimeout);

// --- clock offset ---
// Milliseconds since the Unix epoch of an HTTP Date header (RFC 2822 form, zone GMT, visible ASCII
// and tabs only); nothing when it does not read.
std::optional<std::int64_t> parse_http_date_ms(std::string_view value);
// server − (t0 + t1) / 2, the halving truncated toward zero.
std::int64_t clock_offset_ms(std::int64_t t0_ms, std::int64_t t1_ms, std::int64_t server_ms);
// "<base without trailing slashes>/rest/v1/"
std::string clock_probe_url(std::string_view base_url);
// One GET of clock_probe_url with the anon key as "apikey" and "Authorization: Bearer"; any
// status counts. Nothing without both coordinates, on a failed request or without a readable Date.
std::optional<std::int64_t> measure_clock_offset(const CloudCoordinates& cloud, const Clock& clock,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds{10});

// --- report ---
// RFC 3339 UTC with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits that hold the time exactly.
std::string format_collected_at(WallTime time);
// SipHash-1-3 (zero key) of os_version, 0xFF, arch, 0xFF, compact sorted report, 0xFF.
std::uint64_t env_fingerprint(std::string_view os_version, std::string_view arch, const nlohmann::json& report);
// The snapshot of these three fields, with its fingerprint.
EnvSnapshot make_env_snapshot(std::string os_version, std::string arch, nlohmann::json report);
// {"arch", "env_report", "os_version"}
nlohmann::json env_summary_json(const EnvSnapshot& snapshot);

// One full collection, uncached; never fails (a failed probe leaves a default or drops its member).
// Blocks for seconds: coroutines use probe_env_snapshot.
EnvSnapshot probe_env_snapshot_blocking(const EnvInputs& inputs, const EnvProbeOptions& options = {});
boost::asio::awaitable<EnvSnapshot> probe_env_snapshot_for_tests(EnvInputs inputs);

// --- cache ---
class EnvSnapshotCache {
 public:
  // Runs one collection; called on the blocking pool, never under the cache's lock.
  using Probe = std::function<EnvSnapshot(const EnvInputs&)>;
  static constexpr std::chrono::seconds kFreshFor{86'400};

  explicit EnvSnapshotCache(std::shared_ptr<const Clock> clock = system_clock_ptr(), Probe probe = {});

  // The cached snapshot while fresh, else a new collection (stored, and returned as collected).
  boost::asio::awaitable<EnvSnapshot> collect(EnvInputs inputs);
  // The summary, or nothing when `key` already holds this snapshot's fingerprint.
  boost::asio::awaitable<std::optional<nlohmann::json>> refresh(std::string key, EnvInputs inputs);
  // The summary, whatever was sent.
  boost::asio::awaitable<nlohmann::json> current_summary_for_tests(EnvInputs inputs);
  // Records the cached snapshot's fingerprint under `key`; nothing without a snapshot.
  void mark_sent(std::string_view key);
  // The next collect() collects again; the snapshot and the sent map stay.
  void invalidate();
  std::optional<std::uint64_t> sent_fingerprint_for_tests(std::string_view key) const;

 private:
  std::shared_ptr<const Clock> clock_;
  Probe probe_;
  mutable std::mutex mutex_;
  std::optional<EnvSnapshot> snapshot_;
  std::optional<MonoTime> taken_at_;
  std::map<std::string, std::uint64_t, std::less<>> sent_;
};

}  // namespace corvane::env
