#pragma once
// What one cycle of the standalone runner (standalone_runner.hpp) works with, shared by its stages:
// the command context (standalone folder, data folder, REST context, the supervisor's segment
// index, the clock), the fetch-job and pending-operation stores loaded for the cycle, and the
// small helpers every stage uses. The runner's only record is the audit file: it writes no log
// line and no diagnostic event.
//
// Threading: lives inside one cycle in the supervisor's task; the stages run one after another.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/standalone/backend/standalone_rest.hpp"
#include "core/standalone/files/job_files.hpp"
#include "core/standalone/files/local_index.hpp"
#include "core/standalone/runner/standalone_command.hpp"

namespace corvane::standalone {

inline constexpr std::string_view kWindowsTable = "pack_video_windows";
inline constexpr std::string_view kFetchRequestsTable = "pack_video_fetch_requests";
inline constexpr std::string_view kReturnRepresentation = "return=representation";

struct RunnerCycle {
  StandaloneCommandContext commands;  // folders, REST context, index and clock of the cycle
  FetchJobStore fetch_jobs;
  PendingOpStore pending_ops;

  const Clock& clock() const { return *commands.clock; }
  const StandaloneRestContext& rest() const { return commands.rest; }
  LocalIndex& index() { return commands.index; }
  void audit(std::string_view action, const nlohmann::json& detail) const;
};

// A time as the runner writes it into rows, commands and flags: UTC, "+00:00", fraction digits
// only as needed.
std::string runner_time_text(WallTime time);

// A text member of a row, or none when missing or not a text.
std::optional<std::string> text_member(const nlohmann::json& row, std::string_view name);

// The first segment of the index bound to the cloud window `window_id`, or null. The pointer is
// good until the index changes.
LocalSegment* segment_of_window(LocalIndex& index, std::string_view window_id);

// One PATCH of `pack_video_windows` "?id=eq.<window id>" with {"flags": flags}; any 2xx reply,
// also [] (no such window), is a success.
boost::asio::awaitable<Status> patch_window_flags(const StandaloneRestContext& rest, std::string window_id,
                                                  nlohmann::json flags);

}  // namespace corvane::standalone
