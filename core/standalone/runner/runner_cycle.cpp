#include "core/standalone/runner/runner_cycle.hpp"

#include <utility>

#include "core/base/instant.hpp"
#include "core/net/url.hpp"
#include "core/standalone/files/standalone_audit.hpp"

namespace corvane::standalone {

namespace asio = boost::asio;
using nlohmann::json;

void RunnerCycle::audit(std::string_view action, const json& detail) const {
  append_standalone_audit(commands.standalone_folder, action, detail, clock());
}

std::string runner_time_text(WallTime time) { return format_rfc3339(time, TimeForm::kOffset); }

std::optional<std::string> text_member(const json& row, std::string_view name) {
  if (!row.is_object()) return std::nullopt;
  const auto found = row.find(name);
  if (found == row.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

LocalSegment* segment_of_window(LocalIndex& index, std::string_view window_id) {
  for (LocalSegment& segment : index.segments) {
    if (segment.cloud_window_id && *segment.cloud_window_id == window_id) return &segment;
  }
  return nullptr;
}

asio::awaitable<Status> patch_window_flags(const StandaloneRestContext& rest, std::string window_id, json flags) {
  Result<json> reply = co_await standalone_rest_call(
      rest, "PATCH", std::string(kWindowsTable), "?id=eq." + net::percent_encode(window_id),
      json{{"flags", std::move(flags)}}, std::string(kReturnRepresentation));
  if (!reply) co_return std::unexpected(reply.error());
  co_return ok();
}

}  // namespace corvane::standalone
