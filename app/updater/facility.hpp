#pragma once
// The update facility: asks the brand's update channel for a newer version and downloads a
// package with progress, handing it back only once its minisign signature and the release facts
// signed into it (version, channel, expiry) have been checked. Configured at build time (the
// build brand's `updaterUrl` and `channelDir`, the build's update key); tests build one with a
// loopback endpoint. All requests go through net::http_send.
//
// The channel manifest itself is not signed: it can withhold an update or offer an old version
// (never taken: only a higher one is offered), but a package is installed only with valid signed
// facts for the offered version.
//
// Threading: an UpdateFacility is an immutable value; its operations may run on any task runtime,
// concurrently. The progress callback is called on a blocking-pool thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/updater/updater_shared.hpp"
#include "core/base/clock.hpp"
#include "core/base/result.hpp"

namespace corvane::net {
struct HttpResponse;  // core/net/http_client.hpp
}

namespace corvane::app {

// This build's target and its package kind; an entry "<target>-<kind>" is preferred.
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";
inline constexpr std::string_view kUpdatePackageKind = "deb";

inline constexpr std::size_t kManifestMaxBytes = 1024 * 1024;
inline constexpr std::size_t kPackageMaxBytes = 512 * 1024 * 1024;

inline constexpr std::string_view kNoValidReleaseJson = "Could not fetch a valid release JSON from the remote";

struct UpdateFacilityConfig {
  std::string endpoint;         // the channel manifest's address
  std::string public_key;       // minisign, the 152-character wrapped form
  std::string channel;          // the channel folder the signed release facts must name
  std::string current_version;  // the running build's version
  std::string user_agent;
  // Plain http to 127.0.0.1 / ::1 / localhost as well as https; only a facility built by a test.
  bool allow_loopback_http = false;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds{15}};
  // Below this many bytes per second for the whole window, a request is abandoned.
  std::size_t low_speed_bytes_per_second = 1024;
  std::chrono::seconds low_speed_window{60};
  std::chrono::milliseconds manifest_timeout{std::chrono::seconds{30}};
  std::chrono::milliseconds package_timeout{std::chrono::minutes{30}};
};

// The build's facility settings: the build brand's channel, the build's key and version.
UpdateFacilityConfig build_update_facility_config();

// Called for each received piece of a package: its length and the announced total (none when the
// reply announced none).
using DownloadProgress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class UpdateFacility {
 public:
  // Fails with a plain text when the settings cannot work (no https endpoint, no key, no channel).
  static Result<UpdateFacility> create(UpdateFacilityConfig config,
                                       std::shared_ptr<const Clock> clock = system_clock_ptr());

  const UpdateFacilityConfig& config() const { return config_; }

  // A newer version on the channel, none, or the error text.
  boost::asio::awaitable<Result<std::optional<UpdateRecord>>> check() const;

  // The verified package bytes, or the error text. Nothing unverified is returned.
  boost::asio::awaitable<Result<std::string>> download(const UpdateRecord& update, DownloadProgress progress) const;

 private:
  UpdateFacility(UpdateFacilityConfig config, std::shared_ptr<const Clock> clock)
      : config_(std::move(config)), clock_(std::move(clock)) {}

  UpdateFacilityConfig config_;
  std::shared_ptr<const Clock> clock_;
};

// The offered update of a channel manifest's text, read as the facility reads it; none when its
// version is not higher than `current_version`. The error is the text of an unreadable manifest or
// of a newer version without this build's entry.
Result<std::optional<UpdateRecord>> read_channel_manifest(std::string_view body, std::string_view current_version);

// The decimal value of a response's valid Content-Length; none otherwise.
std::optional<std::uint64_t> content_length(const net::HttpResponse& head);

// Whether a manifest or package address may be fetched: https, or (allow_loopback_http) plain http
// to a loopback host.
Status check_update_address(std::string_view url, bool allow_loopback_http);

// Why no check can run with this configuration, as the page's code: "no_update_endpoint",
// "bad_update_endpoint", "no_update_key" or "no_update_channel"; none when a check can run.
// The same order as UpdateFacility::create.
std::optional<std::string> update_check_blocked(const UpdateFacilityConfig& config);

}  // namespace corvane::app
