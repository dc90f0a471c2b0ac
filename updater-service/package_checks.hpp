#pragma once
// The rules an install request's caller and package path are judged by: which program of which
// brand may ask, and where a package may lie. Pure functions over path texts and file facts; any
// thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace corvane::update_service {

// One installed program of a brand: <install root>/<folder>/<folder>, packaged as <folder>.
struct BrandInstallRow {
  std::string folder;
  std::string channel;  // the brand's update channel folder
};

// The brand's rows (quessel has two); none for an unknown brand. Brand ids are exact: "Quillory" is
// not a brand.
std::vector<BrandInstallRow> brand_install_rows(std::string_view brand);

// The row whose package (and install folder) is `package`; none for a package of no brand.
std::optional<BrandInstallRow> install_row_of_package(std::string_view package);

// "/" separated pieces without empty ones and "."; ".." drops the piece before it. Exact texts.
std::vector<std::string> normalized_components(std::string_view path);

// Whether `image` is a program of the brand directly in its install folder under `install_root`,
// and the program file and that folder belong to `trusted_uid` with no write access for group or
// others (so no user could have put another program there).
bool is_brand_image_for_tests(std::string_view brand, std::string_view image, const std::filesystem::path& install_root,
                              uid_t trusted_uid);
// The row of that program; none when `image` is not one (as is_brand_image).
std::optional<BrandInstallRow> brand_image_row(std::string_view brand, std::string_view image,
                                               const std::filesystem::path& install_root, uid_t trusted_uid);

// The program paths a brand's caller may run from, for the refusal's log line.
std::vector<std::string> expected_brand_images(std::string_view brand, const std::filesystem::path& install_root);

// Absolute, not starting "//", no NUL.
bool is_plain_absolute_path(std::string_view path);
// The last piece ends in ".deb" in any ASCII case, with a name before it.
bool has_deb_extension(std::string_view path);
// `path` lies below `folder` (never the folder itself), compared piece by piece.
bool is_within(std::string_view folder, std::string_view path);

}  // namespace corvane::update_service
