#pragma once
// Brand logos of bindings and of the hub itself, from the icon cache folder "binding-logos" in the
// configuration folder. The folder holds "manifest.json" (which web host shows which icon file),
// the icon files and the "pack.miss" marker of a failed pack sync. A built-in manifest and the four
// built-in brand icons make logos work offline from the first start; sync_brand_icon_pack refreshes
// manifest and icons from the download host.
//
// How the bindings view drives this:
//  1. read logo_fetch_allowed() into a sync-wanted flag;
//  2. per binding row (rows of brand "legacy" get no logo): binding_logo_for_origin(origin); on
//     unknown_host, resolve_binding_logo(brand) instead; ready shows logo_data_url(path) and wants a
//     sync when `refresh` is set; fetch_needed wants a sync; anything else shows no logo;
//  3. after the rows: sync wanted and !icon_pack_miss_is_fresh -> start_brand_icon_pack_sync;
//  4. the hub's own badge: resolve_binding_logo(folder, env::build_brand_id(), now).
// Nothing here reports an error to the window: lookups degrade to no logo, a failed sync leaves
// "pack.miss" behind.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/records/icon_manifest.hpp"

namespace corvane::runtime {
class TaskRuntime;
}

namespace corvane::ws {

inline constexpr std::string_view kBindingLogosFolderName = "binding-logos";
inline constexpr std::string_view kIconManifestFileName = "manifest.json";
inline constexpr std::string_view kIconPackMissFileName = "pack.miss";
// Caps of the pack sync's downloads.
inline constexpr std::size_t kIconManifestMaxBytes = 262144;
inline constexpr std::size_t kIconFileMaxBytes = 1048576;
// Age after which "pack.miss" no longer holds syncs back and "manifest.json" wants a refresh.
inline constexpr std::chrono::seconds kIconPackMaxAge{86400};
// Every request of the pack sync, in total.
inline constexpr std::chrono::milliseconds kLogoFetchTimeout{6000};
inline constexpr std::string_view kLogoUserAgent = "Mozilla/5.0 (compatible; Quillory Corvane)";

// `config_folder` joined with "binding-logos".
std::filesystem::path binding_logos_dir(const std::filesystem::path& config_folder);
// The same for the hub's configuration folder (config::config_dir()).
Result<std::filesystem::path> binding_logos_dir();

// The result of a logo lookup.
struct LogoLookup {
  enum class Kind {
    ready,             // the icon is in the cache at `path`
    unknown_host,      // the manifest has no entry for the host (or no host of the brand)
    recently_missing,  // the entry's icon is missing and a sync failed less than 24 h ago
    no_source,         // no usable host or brand text, or no manifest
    fetch_needed,      // the entry's icon is missing and no recent sync failure is recorded
  };
  Kind kind = Kind::no_source;
  std::filesystem::path path;  // ready only
  bool refresh = false;        // ready only: "manifest.json" is missing or older than 24 h

  static LogoLookup ready(std::filesystem::path path, bool refresh) { return {Kind::ready, std::move(path), refresh}; }
  static LogoLookup of(Kind kind) { return {kind, {}, false}; }
  bool operator==(const LogoLookup&) const = default;
};
std::string_view to_string(LogoLookup::Kind kind);

// The built-in manifest text (CRLF line ends) and the built-in icon of a file name ("quillory.png",
// "tavrin.png", "ombrak.png", "quessel.png"; none for any other name).
std::string_view builtin_icon_manifest();
std::optional<std::string_view> builtin_brand_icon(std::string_view file);

// The cached manifest when it reads and is accepted; otherwise the built-in one, whose text is then
// written verbatim to "manifest.json" (a write failure is ignored). None only if the built-in text
// were refused.
std::optional<records::PackManifest> load_icon_manifest(const std::filesystem::path& folder);

// The file exists, has exactly `entry.bytes` bytes and their lower-case hex SHA-256 is `entry.sha256`.
bool verify_cached_icon(const std::filesystem::path& path, const records::PackIconEntry& entry);

// ready, recently_missing or fetch_needed for one manifest entry; restores a built-in icon into the
// cache when the entry describes it exactly.
LogoLookup ensure_cached_icon(const std::filesystem::path& folder, const records::PackIconEntry& entry, WallTime now);

// The logo of a binding's origin text (e.g. "https://app.quillory.example:8443"), by its host.
LogoLookup binding_logo_for_origin(std::string_view origin, const std::filesystem::path& folder, WallTime now);

// The logo of a brand id (any ASCII case): the entry of the brand's smallest host in byte order.
LogoLookup resolve_binding_logo(const std::filesystem::path& folder, std::string_view brand, WallTime now);

struct ImageType {
  std::string_view name;  // "png", "ico", "jpg", "gif", "webp", "svg"
  std::string_view mime;  // "image/png", ...
  bool operator==(const ImageType&) const = default;
};
// The image type by content: magic numbers, else an SVG text in the first 512 bytes.
std::optional<ImageType> sniff_image_type(std::string_view bytes);

// "data:<mime>;base64,<standard Base64 of the whole file>"; none when the file cannot be read, has
// fewer than 64 bytes or more than 1 MiB (no cached icon is larger), or is of no known type.
std::optional<std::string> logo_data_url(const std::filesystem::path& path);

// "pack.miss" exists and is younger than 24 h (or dated in the future).
bool icon_pack_miss_is_fresh(const std::filesystem::path& folder, WallTime now);
// "manifest.json" is missing or older than 24 h; never when dated in the future.
bool icon_manifest_is_stale(const std::filesystem::path& folder, WallTime now);

// The lower-case host of an origin text (trimmed, parsed as a URL); none without a host.
std::optional<std::string> origin_host(std::string_view origin);

// Sets the file's modification time to now.
Status touch_file(const std::filesystem::path& path);

// True until a pack sync of this process has completed every step.
bool logo_fetch_allowed();

// Holds a key of the process-wide set of downloads in flight; dropping it releases the key.
class LogoDownloadClaim {
 public:
  LogoDownloadClaim(LogoDownloadClaim&& other) noexcept;
  LogoDownloadClaim& operator=(LogoDownloadClaim&& other) noexcept;
  LogoDownloadClaim(const LogoDownloadClaim&) = delete;
  LogoDownloadClaim& operator=(const LogoDownloadClaim&) = delete;
  ~LogoDownloadClaim();
  const std::string& key() const { return key_; }

 private:
  friend std::optional<LogoDownloadClaim> claim_logo_download(std::string_view key);
  explicit LogoDownloadClaim(std::string key) : key_(std::move(key)) {}
  void release();
  std::string key_;
  bool held_ = false;
};
// None when the key is already in flight.
std::optional<LogoDownloadClaim> claim_logo_download(std::string_view key);

// Settings of the pack sync's requests.
struct LogoHttpClient {
  std::chrono::milliseconds total_timeout = kLogoFetchTimeout;  // per request
};
// The client with the 6 s time-out; none when the HTTP library cannot be initialised.
std::optional<LogoHttpClient> logo_http_client();

// One GET with `Accept: <accept>` and the hub's User-Agent; redirects are not followed. Fails on a
// transport error or time-out, a status outside 200-299, a declared Content-Length above
// `max_bytes` (before any body byte is read) or a body that grows past `max_bytes`.
Result<std::string> fetch_logo_bytes_blocking(const std::string& url, std::string_view accept, std::size_t max_bytes,
                                              const LogoHttpClient& client);
// The same on the blocking pool.
boost::asio::awaitable<Result<std::string>> fetch_logo_bytes(std::string url, std::string accept, std::size_t max_bytes,
                                                             LogoHttpClient client);

// Where the pack sync downloads from: "https://<host>/downloads/hub/brand-icons/".
struct IconPackSource {
  std::string host;  // empty: the build's download host (env::download_host())
  std::chrono::milliseconds timeout = kLogoFetchTimeout;
};
std::string icon_pack_base_url(const IconPackSource& source);

// Writes an empty "pack.miss" (errors ignored).
void mark_icon_pack_miss(const std::filesystem::path& folder);

// The pack sync: claims "pack" (returns at once when a sync is in flight), downloads and checks the
// manifest (at most 256 KiB) and every icon file it names that is not cached intact (at most 1 MiB
// each, exact length and digest, PNG content), writes them, then removes "pack.miss" and clears
// logo_fetch_allowed. Any failure writes "pack.miss" and ends; what was written stays.
boost::asio::awaitable<void> sync_brand_icon_pack(std::filesystem::path folder, IconPackSource source = {});

// Starts sync_brand_icon_pack as a detached task on `runtime` and returns at once.
void start_brand_icon_pack_sync(runtime::TaskRuntime& runtime, std::filesystem::path folder,
                                IconPackSource source = {});

}  // namespace corvane::ws
