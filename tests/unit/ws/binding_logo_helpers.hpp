#pragma once
// Shared by the binding logo tests: icon-like bytes, manifest texts and file times.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/hash.hpp"

namespace corvane::testing {

// `size` bytes that sniff as PNG (the signature, then filler made from `seed`).
inline std::string png_like(std::size_t size, char seed) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  for (std::size_t i = 0; out.size() < size; ++i) out.push_back(static_cast<char>(seed + i % 7));
  out.resize(size);
  return out;
}

struct ManifestRow {
  std::string host;
  std::string brand;
  std::string file;
  std::string icon;  // its bytes give `bytes` and `sha256`
};

// A manifest text; `extra` members go before "icons".
inline std::string manifest_text(const std::vector<ManifestRow>& rows, const nlohmann::ordered_json& extra = {}) {
  nlohmann::ordered_json doc;
  doc["version"] = 1;
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) doc[key] = value;
  }
  doc["icons"] = nlohmann::ordered_json::object();
  for (const auto& row : rows) {
    doc["icons"][row.host] = {
        {"brand", row.brand}, {"file", row.file}, {"sha256", sha256_hex(row.icon)}, {"bytes", row.icon.size()}};
  }
  return doc.dump(2);
}

inline void set_mtime(const std::filesystem::path& path, WallTime when) {
  const auto ns = when.time_since_epoch().count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline WallTime mtime_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return WallTime{std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
}

inline WallTime real_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace corvane::testing
