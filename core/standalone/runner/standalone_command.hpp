#pragma once
// The standalone command handler: the runner hands every local operation (a retrieval copy, a
// split or merge of the segment index, and three requests the runner's own passes already cover)
// to it as a small JSON command object and gets back a JSON outcome or an error text. Every call
// writes exactly one line to the audit log; nothing is logged.
//
// Threading: runs inside the supervisor's task, one command at a time; the index is lent by the
// supervisor for the call and changed in memory only (saving it is the caller's business).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/standalone/backend/standalone_rest.hpp"
#include "core/standalone/files/local_index.hpp"

namespace corvane::standalone {

struct RetrievalRequestCommand {
  std::string job_id;
  std::string segment_local_id;
  WallTime range_start{};
  WallTime range_end{};
  WallTime expires_at{};
  std::string request_token;  // never stored or logged; only its SHA-256 is kept

  bool operator==(const RetrievalRequestCommand&) const = default;
};
struct SegmentSplitCommand {
  std::string segment_local_id;
  WallTime at{};

  bool operator==(const SegmentSplitCommand&) const = default;
};
struct SegmentMergeCommand {
  std::string first_local_id;
  std::string second_local_id;

  bool operator==(const SegmentMergeCommand&) const = default;
};
struct IndexResyncCommand {
  bool operator==(const IndexResyncCommand&) const = default;
};
struct ConfigPullCommand {
  bool operator==(const ConfigPullCommand&) const = default;
};
struct UpdateCheckCommand {
  bool operator==(const UpdateCheckCommand&) const = default;
};

using StandaloneCommand = std::variant<RetrievalRequestCommand, SegmentSplitCommand, SegmentMergeCommand,
                                       IndexResyncCommand, ConfigPullCommand, UpdateCheckCommand>;

// A cut or join that runs longer is killed with its process group and counts as a failed run.
inline constexpr std::chrono::milliseconds kRetrievalFfmpegLimit{600'000};

// What the runner lends the handler for the commands of one cycle.
struct StandaloneCommandContext {
  std::filesystem::path standalone_folder;
  std::filesystem::path lumetra_data_folder;  // the recorded segment files
  std::uint32_t segment_seconds = 60;
  StandaloneRestContext rest;
  std::optional<std::string> organization_id;
  LocalIndex& index;
  std::string hub_id;  // handed over by the runner; no command reads it
  std::chrono::milliseconds ffmpeg_limit = kRetrievalFfmpegLimit;
  const Clock* clock = &system_clock();
};

// The command object's `type` and its members, checked in a fixed order; the first failure:
// "命令缺少 type 字段", "未知命令类型被拒绝：{type}", "命令 {type} 缺少字段 {member}",
// "命令 {type} 字段 {member} 不是合法时间". Times take any offset and are kept in UTC; members
// not listed for the type are ignored.
Result<StandaloneCommand> parse_standalone_command(const nlohmann::json& command);

// Runs one parsed command; its outcome object or error text.
boost::asio::awaitable<Result<nlohmann::json>> execute_standalone_command(const StandaloneCommand& command,
                                                                          StandaloneCommandContext& context);

// Parses, runs, appends the audit line ("command_rejected", "command_failed",
// "command_executed" or "covered_by_runner_rhythm") and gives the outcome or the error text.
boost::asio::awaitable<Result<nlohmann::json>> handle_standalone_command(const nlohmann::json& command,
                                                                         StandaloneCommandContext& context);

}  // namespace corvane::standalone
