/*
 * Gathers possible ffmpeg paths in order of preference, then settles on one by running it.
 * Gathering only looks at the file system, through a predicate that callers can replace; the
 * environment is read just before it, on each call. Whether a file really works is decided later,
 * when the candidates are started one after another. List order therefore carries the priority
 * from the first stage to the second.
 */
#include "core/env/ffmpeg_locate.hpp"

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>

#include "core/base/text.hpp"
#include "core/platform/process.hpp"

namespace corvane::env {
namespace {

namespace fs = std::filesystem;

// A repeated path keeps its earlier position, and with it the higher priority.
void add_once(std::vector<fs::path>& list, const fs::path& path) {
  const bool known = std::any_of(list.begin(), list.end(), [&](const fs::path& p) { return same_path(p, path); });
  if (!known) list.push_back(path);
}

}  // namespace

std::optional<fs::path> running_program_folder() {
  std::error_code ec;
  // The link is read rather than followed, giving the program's own path whatever the working
  // folder is.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path() || exe.parent_path() == exe) return std::nullopt;
  return exe.parent_path();
}

bool is_existing_file(const fs::path& path) {
  // A dangling link fails in stat. Execute permission is not looked at; that shows when the
  // candidate is run.
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Compares spelling only, without touching the disk, so two links to one file stay distinct. Both
// iterators must finish together, otherwise "/a/b" would equal "/a/b/c".
bool same_path(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (ia->native() != ib->native()) return false;
  }
  return ia == a.end() && ib == b.end();
}

std::vector<fs::path> resource_file_candidates(const fs::path& folder, std::string_view name) {
  return {folder / "resources" / fs::path(std::string(name)), folder / fs::path(std::string(name))};
}

std::vector<fs::path> shipped_ffmpeg_candidates(const std::optional<fs::path>& program_folder) {
  if (!program_folder) return {};
  return resource_file_candidates(*program_folder, kFfmpegFileName);
}

std::vector<fs::path> shipped_ffmpeg_candidates() { return shipped_ffmpeg_candidates(running_program_folder()); }

std::vector<fs::path> fixed_ffmpeg_locations() {
  return {"/opt/ffmpeg/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"};
}

std::vector<fs::path> collect_ffmpeg_candidates(std::string_view search_path, const std::vector<fs::path>& shipped,
                                                const PathPredicate& found, const std::vector<fs::path>& fixed) {
  std::vector<fs::path> out;
  for (const auto& p : shipped) {
    if (found(p)) add_once(out, p);
  }
  // The walk ends at the first hit, even when that file is already listed.
  while (true) {
    // With "bin::/usr/bin:/opt/x", "bin" and the empty entry are skipped and /usr/bin/ffmpeg is
    // tested; if found, /opt/x is not examined. The last entry has no colon, so `folder` is the
    // whole rest.
    const auto colon = search_path.find(':');
    const std::string_view folder = search_path.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      const fs::path joined = fs::path(std::string(folder)) / kFfmpegFileName;
      if (found(joined)) {
        add_once(out, joined);
        break;
      }
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  for (const auto& p : fixed) {
    if (found(p)) add_once(out, p);
  }
  return out;
}

std::vector<fs::path> resolve_ffmpeg_path(const FfmpegSearch& search) {
  // An override naming no existing file falls through to the normal search. One that exists is the
  // sole candidate, so if it then fails to run there is no fallback.
  if (const char* override_path = std::getenv(kFfmpegOverrideVariable)) {
    fs::path p(override_path);
    if (is_existing_file(p)) {
      // Absolute, so that the file found is the file run (a bare name would be searched on PATH).
      std::error_code ec;
      const fs::path abs = fs::absolute(p, ec);
      return {ec ? p : abs};
    }
  }
  const char* path_var = std::getenv("PATH");
  // An unset PATH becomes an empty text, which yields no hit; shipped and fixed locations are
  // still tried.
  const std::string search_path = path_var ? text::to_valid_utf8(path_var) : std::string();
  return collect_ffmpeg_candidates(search_path, shipped_ffmpeg_candidates(search.program_folder), &is_existing_file,
                                   search.fixed);
}

std::vector<fs::path> resolve_ffmpeg_path() {
  return resolve_ffmpeg_path(FfmpegSearch{running_program_folder(), fixed_ffmpeg_locations()});
}

bool find_key_value_line(std::string_view text, std::string_view word) {
  for (auto line : text::lines(text)) {
    const auto words = text::words(line);
    // The whole word must match, so looking for "scale" does not accept a "scale2ref" line. Lines
    // with fewer than two words are passed over.
    if (words.size() >= 2 && words[1] == word) return true;
  }
  return false;
}

std::optional<WorkingFfmpeg> first_working_ffmpeg(const std::vector<fs::path>& candidates,
                                                  std::chrono::milliseconds timeout) {
  for (const auto& candidate : candidates) {
    // The time-out applies to each candidate separately, so the total wait can grow with the list.
    // The output is kept with the path, so the version can be read without another run.
    if (auto out = run_hidden_command(candidate.string(), {"-version"}, timeout)) {
      return WorkingFfmpeg{candidate, std::move(*out)};
    }
  }
  return std::nullopt;
}

}  // namespace corvane::env
