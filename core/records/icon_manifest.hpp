#pragma once
// The brand icon manifest: which logo file belongs to which site host, with each file's size and
// SHA-256. Read from JSON text only (file, built-in copy or download); stored by copying bytes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::records {

struct PackIconEntry {
  std::string brand;
  std::string file;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t bytes = 0;

  bool operator==(const PackIconEntry&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<PackIconEntry>);

struct PackManifest {
  std::uint32_t version = 0;
  std::map<std::string, PackIconEntry> icons;  // site host -> icon; a repeated host keeps the later entry

  bool operator==(const PackManifest&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<PackManifest>);

inline constexpr std::uint64_t kPackIconMinBytes = 64;
inline constexpr std::uint64_t kPackIconMaxBytes = 1048576;

// Reads the whole text as a manifest (members other than `version` and `icons` are skipped).
Result<PackManifest> read_pack_manifest(std::string_view text);

// Whether a read manifest meets every acceptance rule: version 1; host keys of 1-253 ASCII letters,
// digits, "-" and "."; non-empty brands; files of 4-80 bytes of letters, digits, "-", "." and "_",
// ending ".png", without ".."; 64 lower-case hex digits of SHA-256; 64 to 1048576 bytes; one size
// and digest per file name.
bool pack_manifest_acceptable(const PackManifest& manifest);

// Reads and accepts; nothing when either fails.
std::optional<PackManifest> accept_pack_manifest(std::string_view text);

// The key under which an origin's logo is looked up: the origin's host, lower-cased. Nothing for an
// origin that does not parse as a URL with a host, or that carries user information.
std::optional<std::string> manifest_host_key(std::string_view origin);

// The entry of an origin's host, if any.
std::optional<PackIconEntry> find_pack_icon_for_tests(const PackManifest& manifest, std::string_view origin);

// Whether icon bytes match their entry: the same size and the same lower-case hex SHA-256.
bool pack_icon_matches(std::string_view bytes, const PackIconEntry& entry);

}  // namespace corvane::records
