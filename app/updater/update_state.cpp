#include "app/updater/update_state.hpp"

#include <string>

#include "core/base/atomic_file.hpp"
#include "core/base/json_reader.hpp"
#include "core/station/upgrade_policy.hpp"

namespace corvane::app {

bool awaits_health_confirmation(const std::filesystem::path& config_dir, std::string_view running_version) {
  const auto text = read_file_bytes(config_dir / station::kUpdateStateFile);
  if (!text) return false;
  const auto state = codec::parse_json(*text);
  if (!state || !state->is_object()) return false;
  const auto pending = state->find("pending_version");
  return pending != state->end() && pending->is_string() && pending->get_ref<const std::string&>() == running_version;
}

}  // namespace corvane::app
