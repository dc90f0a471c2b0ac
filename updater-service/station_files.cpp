#include "updater-service/station_files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/record_codec.hpp"
#include "core/base/text.hpp"
#include "core/base/toml_codec.hpp"
#include "core/base/unique_fd.hpp"
#include "core/env/brand.hpp"
#include "core/net/url.hpp"

namespace corvane::update_service {

// The few keys the service reads; every other key of either file is skipped.
struct CloudSectionToml {
  std::string supabase_anon_key;
  std::optional<std::string> hub_row_id;
  std::optional<std::string> api_base;
};
struct HubSectionToml {
  std::optional<std::string> token_hash;
};
struct HubConfigToml {
  CloudSectionToml cloud;
  HubSectionToml hub;
};
struct BindingEntryToml {
  std::optional<std::string> hub_row_id;
  std::optional<std::string> device_token_hash;
  std::string api_base;
};
struct BindingsToml {
  std::vector<BindingEntryToml> entries;
};

const codec::RecordInfo& describe(codec::Tag<CloudSectionToml>) {
  static const codec::RecordInfo info = codec::record<CloudSectionToml>("CloudSectionToml", codec::kDefault)
                                            .field("supabase_anon_key", &CloudSectionToml::supabase_anon_key)
                                            .field("hub_row_id", &CloudSectionToml::hub_row_id)
                                            .field("api_base", &CloudSectionToml::api_base);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<HubSectionToml>) {
  static const codec::RecordInfo info =
      codec::record<HubSectionToml>("HubSectionToml", codec::kDefault).field("token_hash", &HubSectionToml::token_hash);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<HubConfigToml>) {
  static const codec::RecordInfo info = codec::record<HubConfigToml>("HubConfigToml", codec::kDefault)
                                            .field("cloud", &HubConfigToml::cloud)
                                            .field("hub", &HubConfigToml::hub);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<BindingEntryToml>) {
  static const codec::RecordInfo info = codec::record<BindingEntryToml>("BindingEntryToml", codec::kDefault)
                                            .field("hub_row_id", &BindingEntryToml::hub_row_id)
                                            .field("device_token_hash", &BindingEntryToml::device_token_hash)
                                            .field("api_base", &BindingEntryToml::api_base);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<BindingsToml>) {
  static const codec::RecordInfo info =
      codec::record<BindingsToml>("BindingsToml", codec::kDefault).field("entries", &BindingsToml::entries);
  return info;
}

namespace {

// The file's text, or empty text for anything but a small regular UTF-8 file of the owner.
std::string read_station_file(const std::filesystem::path& path, uid_t owner) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return {};
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != owner ||
      static_cast<std::uintmax_t>(info.st_size) > kMaxStationFileBytes) {
    return {};
  }
  std::string text;
  char buffer[16384];
  while (text.size() <= kMaxStationFileBytes) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (text.size() > kMaxStationFileBytes || !text::is_valid_utf8(text)) return {};
  return text;
}

// Invalid TOML or a mistyped listed key empties the whole file.
template <class T>
T read_record(const std::filesystem::path& path, uid_t owner) {
  auto record = codec::read_toml<T>(read_station_file(path, owner));
  return record ? std::move(*record) : T{};
}

std::string base_of(std::string_view api_base) {
  std::string_view base = text::trim_white(api_base);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

bool in_domain(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

bool is_plain_command_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<ConfirmTarget> load_confirm_targets(const std::filesystem::path& config_dir, uid_t owner) {
  const auto config = read_record<HubConfigToml>(config_dir / "config.toml", owner);
  const std::string anon_key(text::trim_white(config.cloud.supabase_anon_key));
  if (anon_key.empty()) return {};
  std::vector<ConfirmTarget> targets;
  for (const auto& entry : read_record<BindingsToml>(config_dir / "bindings.toml", owner).entries) {
    if (!entry.hub_row_id || !entry.device_token_hash) continue;
    auto api_base = base_of(entry.api_base);
    if (entry.hub_row_id->empty() || entry.device_token_hash->empty() || api_base.empty()) continue;
    targets.push_back({std::move(api_base), *entry.hub_row_id, *entry.device_token_hash, anon_key});
  }
  if (targets.empty() && config.cloud.api_base && config.cloud.hub_row_id && config.hub.token_hash &&
      !config.cloud.api_base->empty() && !config.cloud.hub_row_id->empty() && !config.hub.token_hash->empty()) {
    targets.push_back({base_of(*config.cloud.api_base), *config.cloud.hub_row_id, *config.hub.token_hash, anon_key});
  }
  return targets;
}

std::optional<std::string> confirm_command_url(const ConfirmTarget& target, std::string_view command_id,
                                               bool allow_loopback) {
  if (!is_plain_command_id(command_id)) return std::nullopt;
  const std::string_view base = target.api_base;
  const bool https = base.starts_with("https://");
  if (!https && !(allow_loopback && base.starts_with("http://"))) return std::nullopt;
  if (base.find_first_of("#?@") != std::string_view::npos) return std::nullopt;
  auto url = net::parse_url(base);
  if (!url || url->has_userinfo() || url->query || !url->host) return std::nullopt;
  const std::string host = text::ascii_lower(*url->host);
  const bool loopback = host == "localhost" || host == "127.0.0.1";
  if (loopback) {
    if (!allow_loopback) return std::nullopt;
  } else {
    bool known = false;
    for (std::string_view id : env::kKnownBrandIds)
      known = known || in_domain(host, env::brand_web_domain(id).value_or(""));
    if (!https || !known) return std::nullopt;
  }
  // The row id comes from the caller's file: encoded, so it stays one path segment.
  return std::string(base) + "/api/corvanes/" + net::percent_encode(target.hub_row_id) + "/upgrade-commands/" +
         std::string(command_id);
}

}  // namespace corvane::update_service
