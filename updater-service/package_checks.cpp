/*
 * Ties brands to their installed programs and takes path texts apart for comparison. One static
 * table feeds the row lookups; brand_image_row builds the expected program path from a row,
 * compares it with the caller's piece by piece, and looks at the disk only after a match. The path
 * helpers work on the text alone and resolve no links, so a path they accept may still contain
 * one.
 */
#include "updater-service/package_checks.hpp"

#include <sys/stat.h>

#include "core/base/text.hpp"
#include "core/env/brand.hpp"

namespace corvane::update_service {
namespace {

// Folder names are unique here, which lets install_row_of_package lead from a folder back to one
// row; a brand may repeat.
constexpr struct {
  std::string_view brand;
  std::string_view folder;
} kInstallTable[] = {
    {"quillory", "quillory-corvane"}, {"tavrin", "tavrin-lodestry"}, {"quessel", "quessel-hub"},
    {"quessel", "quessel-corvane"},   {"ombrak", "ombrak-corvane"},  {"corvane", "corvane"},
};

// Owned by the trusted user and not writable by group or others, looked at without following a link.
bool trusted_entry(const std::filesystem::path& path, uid_t trusted_uid) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return false;
  // Mode 0755 passes and 0775 fails on the group bit. On Linux a symbolic link reports 0777, so a
  // link in place of the program fails even when the trusted user owns it.
  return info.st_uid == trusted_uid && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::vector<BrandInstallRow> brand_install_rows(std::string_view brand) {
  std::vector<BrandInstallRow> rows;
  for (const auto& row : kInstallTable) {
    if (row.brand != brand) continue;
    // Stays in force when the brand has no record or its record names no channel folder.
    std::string channel = "downloads/corvane";
    if (const auto record = env::brand_record(brand); record && record->channel_dir) channel = *record->channel_dir;
    rows.push_back({std::string(row.folder), std::move(channel)});
  }
  return rows;
}

std::optional<BrandInstallRow> install_row_of_package(std::string_view package) {
  for (const auto& row : kInstallTable) {
    if (row.folder != package) continue;
    // Goes through brand_install_rows so that the channel is filled in by the same rule. The
    // second folder test is needed for a brand with two rows: "quessel-corvane" must pass over
    // "quessel-hub".
    for (auto& candidate : brand_install_rows(row.brand)) {
      if (candidate.folder == package) return std::move(candidate);
    }
  }
  return std::nullopt;
}

std::vector<std::string> normalized_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. "/a/./b/../c" grows as [a], [a,
  // b], [a], [a, c]; a ".." with nothing before it is dropped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.emplace_back(piece);
  }
  return out;
}

std::vector<std::string> expected_brand_images(std::string_view brand, const std::filesystem::path& install_root) {
  std::vector<std::string> out;
  for (const auto& row : brand_install_rows(brand)) out.push_back((install_root / row.folder / row.folder).string());
  return out;
}

std::optional<BrandInstallRow> brand_image_row(std::string_view brand, std::string_view image,
                                               const std::filesystem::path& install_root, uid_t trusted_uid) {
  if (!is_plain_absolute_path(image)) return std::nullopt;
  const auto components = normalized_components(image);
  for (auto& row : brand_install_rows(brand)) {
    const std::filesystem::path expected = install_root / row.folder / row.folder;
    // Comparing pieces lets "//" or "/./" inside the image text match. The ownership tests then
    // use the path built from the table, not the caller's spelling.
    if (normalized_components(expected.native()) != components) continue;
    if (trusted_entry(expected, trusted_uid) && trusted_entry(expected.parent_path(), trusted_uid))
      return std::move(row);
  }
  return std::nullopt;
}

bool is_brand_image_for_tests(std::string_view brand, std::string_view image, const std::filesystem::path& install_root,
                              uid_t trusted_uid) {
  return brand_image_row(brand, image, install_root, trusted_uid).has_value();
}

bool is_plain_absolute_path(std::string_view path) {
  return path.starts_with('/') && !path.starts_with("//") && path.find('\0') == std::string_view::npos;
}

bool has_deb_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // "x.tar.DEB" passes on its last dot; ".deb" has its dot at 0 and is refused for lack of a name.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  return text::ascii_iequal(name.substr(dot + 1), "deb");
}

bool is_within(std::string_view folder, std::string_view path) {
  const auto outer = normalized_components(folder);
  const auto inner = normalized_components(path);
  // A path with no more pieces than the folder cannot lie below it, and this also keeps the index
  // into inner in range. For folder "/h/cfg", the path "/h/cfg2/a.deb" fails at the second piece,
  // where a plain text prefix would have matched.
  if (outer.size() >= inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (outer[i] != inner[i]) return false;
  }
  return true;
}

}  // namespace corvane::update_service
