/*
 * Creates a folder chain from the deepest existing ancestor downwards, stopping at the first error
 * and leaving folders already made.
 */
#include "core/records/edge_files.hpp"

#include <cerrno>
#include <ctime>
#include <vector>

#include <sys/stat.h>

#include "core/base/atomic_file.hpp"

namespace corvane::edge {

Status ensure_private_folder(const std::filesystem::path& folder) {
  // Walk up to the first existing folder, then create downwards.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat st{};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(errno_text(errno));
    missing.push_back(at);
    // The root is its own parent, so the walk would not end without this.
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because someone else may have created the folder since the stat.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  }
  return ok();
}

}  // namespace corvane::edge
