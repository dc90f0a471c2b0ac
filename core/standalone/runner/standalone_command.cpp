#include "core/standalone/runner/standalone_command.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/base/instant.hpp"
#include "core/standalone/files/standalone_audit.hpp"
#include "core/standalone/runner/retrieval_extract.hpp"

namespace corvane::standalone {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Reads the members of one command type in the order they are checked.
class MemberReader {
 public:
  MemberReader(const json& command, std::string_view type) : command_(command), type_(type) {}

  Result<std::string> text(std::string_view name) const {
    const auto found = command_.find(name);
    if (found == command_.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
      return failf("命令 {} 缺少字段 {}", type_, name);
    }
    return found->get<std::string>();
  }

  Result<WallTime> time(std::string_view name) const {
    Result<std::string> written = text(name);
    if (!written) return std::unexpected(written.error());
    Result<WallTime> parsed = parse_rfc3339(*written);
    if (!parsed) return failf("命令 {} 字段 {} 不是合法时间", type_, name);
    return *parsed;
  }

 private:
  const json& command_;
  std::string_view type_;
};

Result<StandaloneCommand> parse_retrieval(const MemberReader& read) {
  RetrievalRequestCommand out;
  auto job_id = read.text("job_id");
  if (!job_id) return std::unexpected(job_id.error());
  auto segment = read.text("segment_local_id");
  if (!segment) return std::unexpected(segment.error());
  auto start = read.time("range_start");
  if (!start) return std::unexpected(start.error());
  auto end = read.time("range_end");
  if (!end) return std::unexpected(end.error());
  auto expires = read.time("expires_at");
  if (!expires) return std::unexpected(expires.error());
  auto token = read.text("request_token");
  if (!token) return std::unexpected(token.error());
  return RetrievalRequestCommand{std::move(*job_id), std::move(*segment), *start, *end, *expires, std::move(*token)};
}

Result<StandaloneCommand> parse_split(const MemberReader& read) {
  auto segment = read.text("segment_local_id");
  if (!segment) return std::unexpected(segment.error());
  auto at = read.time("at");
  if (!at) return std::unexpected(at.error());
  return SegmentSplitCommand{std::move(*segment), *at};
}

Result<StandaloneCommand> parse_merge(const MemberReader& read) {
  auto first = read.text("first_local_id");
  if (!first) return std::unexpected(first.error());
  auto second = read.text("second_local_id");
  if (!second) return std::unexpected(second.error());
  return SegmentMergeCommand{std::move(*first), std::move(*second)};
}

// The three commands the runner's regular passes already cover.
bool covered_by_runner(const StandaloneCommand& command) {
  return std::holds_alternative<IndexResyncCommand>(command) || std::holds_alternative<ConfigPullCommand>(command) ||
         std::holds_alternative<UpdateCheckCommand>(command);
}

constexpr std::string_view kCovered = "covered_by_runner_rhythm";

}  // namespace

Result<StandaloneCommand> parse_standalone_command(const json& command) {
  const auto type_member = command.is_object() ? command.find("type") : command.end();
  if (!command.is_object() || type_member == command.end() || !type_member->is_string()) {
    return fail("命令缺少 type 字段");
  }
  const std::string& type = type_member->get_ref<const std::string&>();
  const MemberReader read(command, type);
  if (type == "retrieval.request") return parse_retrieval(read);
  if (type == "segment.split") return parse_split(read);
  if (type == "segment.merge") return parse_merge(read);
  if (type == "index.resync") return IndexResyncCommand{};
  if (type == "config.pull") return ConfigPullCommand{};
  if (type == "update.check") return UpdateCheckCommand{};
  return failf("未知命令类型被拒绝：{}", type);
}

asio::awaitable<Result<json>> execute_standalone_command(const StandaloneCommand& command,
                                                         StandaloneCommandContext& context) {
  if (const auto* split = std::get_if<SegmentSplitCommand>(&command)) {
    auto children = split_local_segment(context.index, split->segment_local_id, split->at);
    if (!children) co_return std::unexpected(children.error());
    co_return json{{"children", json::array({children->first.hub_local_id, children->second.hub_local_id})},
                   {"note", "索引层切分完成，子段指纹在调取提取时按同一口径补算"}};
  }
  if (const auto* merge = std::get_if<SegmentMergeCommand>(&command)) {
    auto merged = merge_local_segments(context.index, merge->first_local_id, merge->second_local_id);
    if (!merged) co_return std::unexpected(merged.error());
    co_return json{{"merged_local_id", merged->hub_local_id}};
  }
  if (std::holds_alternative<IndexResyncCommand>(command)) co_return json{{"resync", kCovered}};
  if (std::holds_alternative<UpdateCheckCommand>(command)) co_return json{{"update_check", kCovered}};
  if (std::holds_alternative<ConfigPullCommand>(command)) {
    const std::optional<std::int64_t> minutes =
        co_await fetch_heartbeat_throttle(context.rest, context.organization_id);
    if (!minutes) co_return json{{"config_pull", kCovered}};
    co_return json{{"config_pull", "refreshed"}, {"heartbeat_db_throttle_minutes", *minutes}};
  }
  co_return co_await extract_retrieval_copy(std::get<RetrievalRequestCommand>(command), context);
}

asio::awaitable<Result<json>> handle_standalone_command(const json& command, StandaloneCommandContext& context) {
  const Clock& clock = *context.clock;
  Result<StandaloneCommand> parsed = parse_standalone_command(command);
  if (!parsed) {
    json raw_type = nullptr;
    if (command.is_object()) {
      if (const auto found = command.find("type"); found != command.end()) raw_type = *found;
    }
    append_standalone_audit(context.standalone_folder, "command_rejected",
                            json{{"raw_type", std::move(raw_type)}, {"error", parsed.error().text}}, clock);
    co_return std::unexpected(parsed.error());
  }
  // Parsing succeeded, so `type` is a text.
  const std::string type = command.at("type").get<std::string>();
  Result<json> outcome = co_await execute_standalone_command(*parsed, context);
  if (!outcome) {
    append_standalone_audit(context.standalone_folder, "command_failed",
                            json{{"type", type}, {"error", outcome.error().text}}, clock);
    co_return outcome;
  }
  const std::string_view action = covered_by_runner(*parsed) ? kCovered : std::string_view("command_executed");
  append_standalone_audit(context.standalone_folder, action, json{{"type", type}, {"outcome", *outcome}}, clock);
  co_return outcome;
}

}  // namespace corvane::standalone
