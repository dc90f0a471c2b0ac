#pragma once
// The station's files in the configuration folder: their sizes for the settings panel, and what
// the factory reset and the unbind change. Only the station's own fixed names are touched (never
// "varnello-csv" or "varnello-exports"), and no link is followed: a link counts and is removed as
// itself. Blocking.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/config/hub_config.hpp"

namespace corvane::dimensioning {

struct StationFileSize {
  std::string name;  // folders end in "/"
  std::uint64_t bytes = 0;

  bool operator==(const StationFileSize&) const = default;
};

// 13 entries in a fixed order: the eleven station files (0 when a size cannot be read), then the
// folders "dimensioning-captures/" and "varnello-csv/" with folder_size.
std::vector<StationFileSize> station_file_sizes(const std::filesystem::path& folder);

// Bytes of everything below the folder: links count their own size and are not followed, each
// folder is walked once, folders that cannot be listed are skipped. A missing folder (or a link in
// its place) gives 0.
std::uint64_t folder_size(const std::filesystem::path& folder);

struct ClearOutcome {
  std::vector<std::string> removed;  // in deletion order; the captures folder as "dimensioning-captures/"
  bool display_name_cleared = false;
};

// Full reset: the `dimensioning` section goes back to its defaults, then the eleven station files
// that exist are deleted in order, then the captures folder with its content. The first failure
// stops there ("删除 {name} 失败: …", "删除 dimensioning-captures 失败: …"); the configuration has
// been reset already. Unbind (not full): the station is switched off and loses `api_base` and
// `device_token`; no file is touched. Both: the hub's `display_name` is removed when it is not
// blank and equals `station_label` byte for byte. Saving the configuration is the caller's.
Result<ClearOutcome> clear_station_files(config::HubConfig& config, const std::filesystem::path& folder,
                                         const std::optional<std::string>& station_label, bool full_reset);

}  // namespace corvane::dimensioning
