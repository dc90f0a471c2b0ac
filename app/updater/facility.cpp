#include "app/updater/facility.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"
#include "core/env/brand.hpp"
#include "core/logging/logging.hpp"
#include "core/net/http_client.hpp"
#include "core/net/url.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/update/minisign.hpp"
#include "core/update/release_facts.hpp"

namespace corvane::app {

namespace {

using json = nlohmann::json;

const logging::Logger kLog{"quillory_corvane::updater::facility"};

std::unexpected<Error> unreadable(std::string_view why) { return fail("invalid update manifest: " + std::string(why)); }

// An optional member that must be a string when present (null counts as absent).
Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return unreadable(fmt::format("`{}` is not a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

struct PackageEntry {
  std::string url;
  std::string signature;
};

// `url` and `signature` of an entry; none when either is not a string.
std::optional<PackageEntry> package_entry(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto url = entry.find("url");
  const auto signature = entry.find("signature");
  if (url == entry.end() || !url->is_string() || signature == entry.end() || !signature->is_string()) {
    return std::nullopt;
  }
  return PackageEntry{url->get<std::string>(), signature->get<std::string>()};
}

// The entry of this build's target: "<target>-<kind>" first, then "<target>"; a manifest without
// `platforms` gives its top-level pair for every target.
std::optional<PackageEntry> target_entry(const json& manifest) {
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end()) return package_entry(manifest);
  if (!platforms->is_object()) return std::nullopt;
  for (const std::string& name :
       {fmt::format("{}-{}", kUpdateTarget, kUpdatePackageKind), std::string(kUpdateTarget)}) {
    const auto it = platforms->find(name);
    if (it == platforms->end()) continue;
    if (auto entry = package_entry(*it)) return entry;
  }
  return std::nullopt;
}

// A GET of the facility with its time-outs and the low-speed limit.
net::HttpRequest facility_request(const UpdateFacilityConfig& config, std::string url, std::string accept,
                                  std::chrono::milliseconds total_timeout, std::size_t max_body_bytes) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"Accept", std::move(accept)}};
  request.user_agent = config.user_agent;
  request.connect_timeout = config.connect_timeout;
  request.total_timeout = total_timeout;
  request.low_speed_bytes_per_second = config.low_speed_bytes_per_second;
  request.low_speed_window = config.low_speed_window;
  request.max_body_bytes = max_body_bytes;
  return request;
}

}  // namespace

std::optional<std::uint64_t> content_length(const net::HttpResponse& head) {
  const auto value = head.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const char* end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, length);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return length;
}

Status check_update_address(std::string_view url, bool allow_loopback_http) {
  const auto parsed = net::parse_url(url);
  if (!parsed) return fail("invalid update address: " + parsed.error().text);
  if (parsed->has_userinfo()) return fail("update address must not carry user information");
  const std::string scheme = text::ascii_lower(parsed->scheme);
  if (scheme == "https") return {};
  if (scheme == "http" && allow_loopback_http && parsed->host) {
    const std::string host = text::ascii_lower(*parsed->host);
    if (host == "127.0.0.1" || host == "[::1]" || host == "localhost") return {};
  }
  return fail("update address must be https: " + std::string(url));
}

std::optional<std::string> update_check_blocked(const UpdateFacilityConfig& config) {
  if (config.endpoint.empty()) return "no_update_endpoint";
  if (!check_update_address(config.endpoint, config.allow_loopback_http)) return "bad_update_endpoint";
  if (config.public_key.empty()) return "no_update_key";
  if (config.channel.empty()) return "no_update_channel";
  return std::nullopt;
}

UpdateFacilityConfig build_update_facility_config() {
  const env::BrandRecord brand = env::build_brand_record();
  UpdateFacilityConfig config;
  config.endpoint = brand.updater_url.value_or("");
  config.channel = brand.channel_dir.value_or("");
  config.public_key = std::string(update::update_public_key());
  config.current_version = CORVANE_VERSION;
  config.user_agent = "quillory_corvane/" CORVANE_VERSION;
  return config;
}

Result<UpdateFacility> UpdateFacility::create(UpdateFacilityConfig config, std::shared_ptr<const Clock> clock) {
  if (config.endpoint.empty()) return fail("no update endpoint is configured");
  if (auto address = check_update_address(config.endpoint, config.allow_loopback_http); !address) {
    return std::unexpected(address.error());
  }
  if (config.public_key.empty()) return fail("no update public key is configured");
  if (config.channel.empty()) return fail("no update channel is configured");
  if (!clock) clock = system_clock_ptr();
  return UpdateFacility(std::move(config), std::move(clock));
}

Result<std::optional<UpdateRecord>> read_channel_manifest(std::string_view body, std::string_view current_version) {
  auto parsed = codec::parse_json(body);
  if (!parsed) return unreadable(parsed.error().text);
  const json& manifest = *parsed;
  if (!manifest.is_object()) return unreadable("not a JSON object");

  std::optional<std::string> version;
  for (const char* key : {"version", "name"}) {
    const auto it = manifest.find(key);
    if (it != manifest.end() && it->is_string()) {
      version = it->get<std::string>();
      break;
    }
  }
  if (!version) return unreadable("missing field `version`");
  auto notes = optional_text(manifest, "notes");
  if (!notes) return std::unexpected(notes.error());
  auto pub_date = optional_text(manifest, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  std::optional<std::string> published;
  if (*pub_date) {
    published = publication_time_text(**pub_date);
    if (!published) return unreadable("`pub_date` is not an RFC 3339 date and time");
  }

  const auto order = update::version_precedence(*version, current_version);
  if (!order) {
    if (!update::version_precedence(*version, *version)) return unreadable("`version` is not a semantic version");
    return fail("the running version " + std::string(current_version) + " is not a semantic version");
  }
  if (*order != std::strong_ordering::greater) return std::optional<UpdateRecord>();

  auto entry = target_entry(manifest);
  if (!entry) return fail(fmt::format("platform `{}` not found in the manifest", kUpdateTarget));
  return std::optional<UpdateRecord>(UpdateRecord{.version = std::move(*version),
                                                  .notes = std::move(*notes),
                                                  .published_at = std::move(published),
                                                  .package_url = std::move(entry->url),
                                                  .signature = std::move(entry->signature),
                                                  .current_version = std::string(current_version)});
}

boost::asio::awaitable<Result<std::optional<UpdateRecord>>> UpdateFacility::check() const {
  net::HttpRequest request =
      facility_request(config_, config_.endpoint, "application/json", config_.manifest_timeout, kManifestMaxBytes);
  // A refused status reads no body.
  request.on_head = [](const net::HttpResponse& head) -> Status {
    if (net::is_2xx(head.status)) return {};
    return fail(std::string(kNoValidReleaseJson));
  };
  auto reply = co_await net::http_send(std::move(request));
  if (!reply) {
    if (reply.error().kind == net::HttpErrorKind::refused) {
      kLog.error("update endpoint did not respond with a successful status code");
      co_return fail(std::string(kNoValidReleaseJson));
    }
    kLog.error("failed to check for updates: {}", reply.error().text);
    co_return fail(reply.error().text);
  }
  if (reply->status == 204) {
    kLog.debug("update endpoint returned 204 No Content");
    co_return std::optional<UpdateRecord>();
  }
  if (!net::is_2xx(reply->status)) {
    kLog.error("update endpoint did not respond with a successful status code");
    co_return fail(std::string(kNoValidReleaseJson));
  }
  auto found = read_channel_manifest(reply->body, config_.current_version);
  if (!found) {
    kLog.error("failed to deserialize update response: {}", found.error().text);
    co_return std::unexpected(found.error());
  }
  if (*found) {
    if (auto address = check_update_address((*found)->package_url, config_.allow_loopback_http); !address) {
      kLog.error("failed to deserialize update response: {}", address.error().text);
      co_return std::unexpected(address.error());
    }
  }
  co_return found;
}

boost::asio::awaitable<Result<std::string>> UpdateFacility::download(const UpdateRecord& update,
                                                                     DownloadProgress progress) const {
  if (auto address = check_update_address(update.package_url, config_.allow_loopback_http); !address) {
    co_return std::unexpected(address.error());
  }
  std::optional<std::uint64_t> total;
  std::size_t reported = 0;
  net::HttpRequest request = facility_request(config_, update.package_url, "application/octet-stream",
                                              config_.package_timeout, kPackageMaxBytes);
  // Both callbacks run on the pool thread of the request, one at a time, while this frame waits.
  request.on_head = [&total](const net::HttpResponse& head) -> Status {
    if (!net::is_2xx(head.status)) {
      return fail("Download request failed with status: " + net::status_display(head.status));
    }
    total = content_length(head);
    return {};
  };
  request.on_body_chunk = [&](std::size_t received) -> Status {
    const std::uint64_t chunk = received - reported;
    reported = received;
    if (progress) progress(chunk, total);
    return {};
  };
  auto reply = co_await net::http_send(std::move(request));
  if (!reply) co_return fail(reply.error().text);
  if (!net::is_2xx(reply->status)) {
    co_return fail("Download request failed with status: " + net::status_display(reply->status));
  }

  std::string package = std::move(reply->body);
  const std::string& key = config_.public_key;
  const std::string& channel = config_.channel;
  const WallTime now = clock_->wall_now();
  auto verdict = co_await runtime::run_blocking([&]() -> Status {
    auto comment = update::verify_minisign_bytes(package, update.signature, key);
    if (!comment) return std::unexpected(comment.error());
    return update::check_release_facts(*comment, update.version, channel, now);
  });
  if (!verdict) co_return fail("signature verification failed: " + verdict.error().text);
  co_return package;
}

}  // namespace corvane::app
