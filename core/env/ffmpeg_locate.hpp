#pragma once
// Where the hub looks for ffmpeg, in order: the file named by QUILLORY_FFMPEG alone when it is an
// existing file; otherwise the copies shipped beside the program ("resources/ffmpeg", then
// "ffmpeg" in the program folder), the first absolute PATH folder holding "ffmpeg", and the fixed
// install locations. Only existing files count, each path once. Callers take the first candidate
// that runs "-version" and exits with 0 (first_working_ffmpeg).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env/system_facts.hpp"

namespace corvane::env {

inline constexpr const char* kFfmpegFileName = "ffmpeg";
inline constexpr const char* kFfmpegOverrideVariable = "QUILLORY_FFMPEG";

using PathPredicate = std::function<bool(const std::filesystem::path&)>;

// What the search needs besides the environment; tests replace both.
struct FfmpegSearch {
  std::optional<std::filesystem::path> program_folder;
  std::vector<std::filesystem::path> fixed;
};

// The running program's folder, from /proc/self/exe; nothing when it cannot be read.
std::optional<std::filesystem::path> running_program_folder();

// Exists and, following links, is not a folder. A path that cannot be looked at does not count.
bool is_existing_file(const std::filesystem::path& path);

// Equal component by component: a doubled "/" makes no difference, letter case does.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// `folder`/resources/`name`, then `folder`/`name`.
std::vector<std::filesystem::path> resource_file_candidates(const std::filesystem::path& folder, std::string_view name);

// resource_file_candidates of the program folder and "ffmpeg"; none without a program folder.
std::vector<std::filesystem::path> shipped_ffmpeg_candidates(
    const std::optional<std::filesystem::path>& program_folder);
std::vector<std::filesystem::path> shipped_ffmpeg_candidates();

// /opt/ffmpeg/bin/ffmpeg, /usr/local/bin/ffmpeg, /usr/bin/ffmpeg.
std::vector<std::filesystem::path> fixed_ffmpeg_locations();

// Shipped candidates, then the first hit of the ":"-separated search path (empty and relative
// entries skipped: they would run a file planted in the working folder), then the fixed
// locations; each path that `found` accepts, once.
std::vector<std::filesystem::path> collect_ffmpeg_candidates(std::string_view search_path,
                                                             const std::vector<std::filesystem::path>& shipped,
                                                             const PathPredicate& found,
                                                             const std::vector<std::filesystem::path>& fixed);

// The candidate list from QUILLORY_FFMPEG, PATH and `search`.
std::vector<std::filesystem::path> resolve_ffmpeg_path(const FfmpegSearch& search);
// The same for the running program and the fixed locations.
std::vector<std::filesystem::path> resolve_ffmpeg_path();

// Whether some line of `text` has `word` as its second white-space-separated word (ffmpeg's
// filter listing: a flags column, then the filter name).
bool find_key_value_line(std::string_view text, std::string_view word);

struct WorkingFfmpeg {
  std::filesystem::path path;
  std::string version_output;  // standard output of "-version"
};

// The first candidate that runs "-version" and exits with 0 before the time-out. Blocks.
std::optional<WorkingFfmpeg> first_working_ffmpeg(const std::vector<std::filesystem::path>& candidates,
                                                  std::chrono::milliseconds timeout = kHiddenCommandTimeout);

}  // namespace corvane::env
