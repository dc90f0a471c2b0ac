/*
 * Reads an icon pack manifest, checks it as a whole, finds the entry for an origin and checks icon
 * bytes against it. accept_pack_manifest joins reading and checking, and a single bad entry
 * rejects the entire manifest. Lookup goes through manifest_host_key, so the map is searched by
 * bare host, not by full origin.
 */
#include "core/records/icon_manifest.hpp"

#include <memory>

#include "core/base/hash.hpp"
#include "core/base/text.hpp"
#include "core/net/url.hpp"

namespace corvane::records {
namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The allowed characters leave out ":" and "/", so a key such as "example.com:8443" or a whole URL
// is refused. 253 is the longest DNS name in text form.
bool host_key_ok(std::string_view key) {
  if (key.empty() || key.size() > 253) return false;
  for (char c : key) {
    if (!ascii_alnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// No slash is allowed, so the name stays a single path component.
bool file_name_ok(std::string_view file) {
  if (file.size() < 4 || file.size() > 80 || !file.ends_with(".png")) return false;
  if (file.find("..") != std::string_view::npos) return false;
  for (char c : file) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// One spelling only, as pack_icon_matches compares digests as text.
bool sha256_ok(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

const codec::RecordInfo& describe(codec::Tag<PackIconEntry>) {
  static const codec::RecordInfo info = codec::record<PackIconEntry>("PackIconEntry")
                                            .field("brand", &PackIconEntry::brand)
                                            .field("file", &PackIconEntry::file)
                                            .field("sha256", &PackIconEntry::sha256)
                                            .field("bytes", &PackIconEntry::bytes);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<PackManifest>) {
  static const codec::RecordInfo info = codec::record<PackManifest>("PackManifest")
                                            .field("version", &PackManifest::version)
                                            .field("icons", &PackManifest::icons);
  return info;
}

Result<PackManifest> read_pack_manifest(std::string_view text) { return codec::read_json<PackManifest>(text); }

bool pack_manifest_acceptable(const PackManifest& manifest) {
  if (manifest.version != 1) return false;
  // Keys and pointers refer into the manifest, which outlives this map.
  std::map<std::string_view, const PackIconEntry*> by_file;
  for (const auto& [host, entry] : manifest.icons) {
    if (!host_key_ok(host) || entry.brand.empty() || !file_name_ok(entry.file) || !sha256_ok(entry.sha256)) {
      return false;
    }
    if (entry.bytes < kPackIconMinBytes || entry.bytes > kPackIconMaxBytes) return false;
    // Several hosts may share one file, but must then agree on its digest and size: two entries
    // for "a.png" with 900 and 901 bytes reject the manifest.
    const auto [seen, fresh] = by_file.emplace(entry.file, &entry);
    if (!fresh && (seen->second->sha256 != entry.sha256 || seen->second->bytes != entry.bytes)) return false;
  }
  return true;
}

std::optional<PackManifest> accept_pack_manifest(std::string_view text) {
  auto manifest = read_pack_manifest(text);
  if (!manifest || !pack_manifest_acceptable(*manifest)) return std::nullopt;
  return std::move(*manifest);
}

std::optional<std::string> manifest_host_key(std::string_view origin) {
  const auto url = net::parse_url(origin);
  // An origin carrying a user or password gets no key.
  if (!url || url->user || url->password) return std::nullopt;
  if (!url->host || url->host->empty()) return std::nullopt;
  // Hosts are case-insensitive while the map lookup is exact, so "Example.com" is searched as
  // "example.com".
  return text::ascii_lower(*url->host);
}

std::optional<PackIconEntry> find_pack_icon_for_tests(const PackManifest& manifest, std::string_view origin) {
  const auto key = manifest_host_key(origin);
  if (!key) return std::nullopt;
  const auto found = manifest.icons.find(*key);
  if (found == manifest.icons.end()) return std::nullopt;
  return found->second;
}

bool pack_icon_matches(std::string_view bytes, const PackIconEntry& entry) {
  // The size is compared first, so bytes of the wrong length are never hashed.
  return bytes.size() == entry.bytes && sha256_hex(bytes) == entry.sha256;
}

}  // namespace corvane::records
