#include "core/standalone/files/standalone_audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/instant.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/unique_fd.hpp"
#include "core/standalone/files/verified_json_file.hpp"

namespace corvane::standalone {

void append_standalone_audit(const std::filesystem::path& folder, std::string_view action,
                             const nlohmann::json& detail, const Clock& clock) {
  // The three names are already in byte order, which the writer keeps.
  nlohmann::json line = nlohmann::json::object();
  line["action"] = std::string(action);
  line["at"] = format_rfc3339(clock.wall_now(), TimeForm::kOffset);
  line["detail"] = detail;
  std::string text = codec::json_text(line);
  text += '\n';

  (void)create_private_folders(folder);
  const std::filesystem::path file = folder / kAuditFileName;
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  // A file made by someone else with a wider mode is narrowed; the line goes out either way.
  (void)::fchmod(fd.get(), 0600);
  (void)write_all_to_fd(fd.get(), text);
}

}  // namespace corvane::standalone
