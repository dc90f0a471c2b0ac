/*
 * Derives the standalone folder's path from the configuration folder, passing on that lookup's
 * error.
 */
#include "core/standalone/files/standalone_dir.hpp"

#include "core/config/config_store.hpp"

namespace corvane::standalone {

Result<std::filesystem::path> standalone_dir() {
  auto folder = config::config_dir();
  if (!folder) return folder;
  return *folder / "standalone";
}

}  // namespace corvane::standalone
