#include "core/standalone/runner/window_ops.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/instant.hpp"
#include "core/net/url.hpp"
#include "core/standalone/files/standalone_digests.hpp"

namespace corvane::standalone {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Only the JSON value true asks for an operation ("true" or 1 do not).
bool flag_is_true(const json& flags, std::string_view name) {
  if (!flags.is_object()) return false;
  const auto found = flags.find(name);
  return found != flags.end() && found->is_boolean() && found->get<bool>();
}

json result_member(std::string_view local_id, WallTime now) {
  return json{{"hub_local_id", local_id}, {"executed_at", runner_time_text(now)}};
}

// What the stage needs of a segment, copied: commands may grow the index and move its segments.
struct SegmentFacts {
  std::string hub_local_id;
  LocalSegmentState state{};
  WallTime started_at{};
  std::optional<std::string> merged_into_local_id;
  std::string cloud_window_id;
};

std::optional<SegmentFacts> facts_of_window(LocalIndex& index, std::string_view window_id) {
  const LocalSegment* segment = segment_of_window(index, window_id);
  if (segment == nullptr) return std::nullopt;
  return SegmentFacts{segment->hub_local_id, segment->state, segment->started_at, segment->merged_into_local_id,
                      segment->cloud_window_id.value_or("")};
}

asio::awaitable<void> split_step(RunnerCycle& cycle, const std::string& window_id, const json& flags) {
  if (!flag_is_true(flags, "split_pending")) co_return;
  const std::string key = pending_op_key(window_id, "split");
  const std::string fingerprint = json_fingerprint(flags);
  if (!pending_op_allowed(cycle.pending_ops, key, fingerprint)) co_return;
  const std::optional<SegmentFacts> segment = facts_of_window(cycle.index(), window_id);
  if (!segment) co_return;
  if (segment->state == LocalSegmentState::kSplit) {
    co_await write_back_window_flags(
        cycle,
        replace_flag_with_value(flags, "split_pending", "split_result",
                                result_member(segment->hub_local_id, cycle.clock().wall_now())),
        window_id, "split", key, fingerprint);
    co_return;
  }
  std::optional<WallTime> at;
  if (const std::optional<std::string> split_at = text_member(flags, "split_at")) {
    if (Result<WallTime> parsed = parse_rfc3339(*split_at)) at = *parsed;
  }
  if (!at) {
    co_await fail_pending_op(cycle, window_id, key, "split", fingerprint, flags, std::string(kSplitAtMissing));
    co_return;
  }
  const json command{
      {"type", "segment.split"}, {"segment_local_id", segment->hub_local_id}, {"at", runner_time_text(*at)}};
  Result<json> outcome = co_await handle_standalone_command(command, cycle.commands);
  if (!outcome) {
    co_await fail_pending_op(cycle, window_id, key, "split", fingerprint, flags, outcome.error().text);
    co_return;
  }
  co_await write_back_window_flags(
      cycle,
      replace_flag_with_value(flags, "split_pending", "split_result",
                              result_member(segment->hub_local_id, cycle.clock().wall_now())),
      window_id, "split", key, fingerprint);
}

asio::awaitable<void> merge_step(RunnerCycle& cycle, const std::string& window_id, const json& flags) {
  if (!flag_is_true(flags, "merge_pending")) co_return;
  const std::string key = pending_op_key(window_id, "merge");
  const std::string fingerprint = json_fingerprint(flags);
  if (!pending_op_allowed(cycle.pending_ops, key, fingerprint)) co_return;
  // Without a partner here the request stays pending and nothing is counted.
  const std::optional<std::string> partner_window = text_member(flags, "merge_with_window_id");
  if (!partner_window) co_return;
  const std::optional<SegmentFacts> own = facts_of_window(cycle.index(), window_id);
  const std::optional<SegmentFacts> partner = facts_of_window(cycle.index(), *partner_window);
  if (!own || !partner) co_return;

  if (own->state == LocalSegmentState::kMerged && partner->state == LocalSegmentState::kMerged &&
      own->merged_into_local_id && own->merged_into_local_id == partner->merged_into_local_id) {
    const std::string merged = *own->merged_into_local_id;
    co_await write_back_window_flags(cycle,
                                     replace_flag_with_value(flags, "merge_pending", "merge_result",
                                                             result_member(merged, cycle.clock().wall_now())),
                                     window_id, "merge", key, fingerprint);
    co_await propagate_merge_result(cycle, partner->cloud_window_id, merged);
    co_return;
  }

  // The earlier segment goes first; on equal starts this window's own.
  const bool own_first = own->started_at <= partner->started_at;
  const SegmentFacts& first = own_first ? *own : *partner;
  const SegmentFacts& second = own_first ? *partner : *own;
  const json command{
      {"type", "segment.merge"}, {"first_local_id", first.hub_local_id}, {"second_local_id", second.hub_local_id}};
  Result<json> outcome = co_await handle_standalone_command(command, cycle.commands);
  if (!outcome) {
    co_await fail_pending_op(cycle, window_id, key, "merge", fingerprint, flags, outcome.error().text);
    co_return;
  }
  const std::string merged = text_member(*outcome, "merged_local_id").value_or("");
  co_await write_back_window_flags(
      cycle,
      replace_flag_with_value(flags, "merge_pending", "merge_result", result_member(merged, cycle.clock().wall_now())),
      window_id, "merge", key, fingerprint);
  co_await propagate_merge_result(cycle, partner->cloud_window_id, merged);
}

}  // namespace

asio::awaitable<void> answer_window_flags(RunnerCycle& cycle, std::string hub_row_id) {
  Result<json> rows =
      co_await standalone_rest_call(cycle.rest(), "GET", std::string(kWindowsTable),
                                    "?hub_id=eq." + net::percent_encode(hub_row_id) + "&select=id,flags&limit=100");
  if (!rows || !rows->is_array()) co_return;
  for (const json& row : *rows) {
    const std::optional<std::string> id = text_member(row, "id");
    if (!id || id->empty()) continue;
    if (segment_of_window(cycle.index(), *id) == nullptr) continue;
    // Both steps judge the flags as read, also when the split step answered already.
    const json flags = row.value("flags", json());
    co_await split_step(cycle, *id, flags);
    co_await merge_step(cycle, *id, flags);
  }
}

asio::awaitable<void> write_back_window_flags(RunnerCycle& cycle, json flags, std::string window_id, std::string op,
                                              std::string key, std::string fingerprint) {
  const Status written = co_await patch_window_flags(cycle.rest(), window_id, flags);
  if (written) {
    remove_pending_op(cycle.pending_ops, key);
    co_return;
  }
  cycle.audit("window_writeback_failed", json{{"window_id", window_id}, {"op", op}, {"error", written.error().text}});
  set_pending_op_flags(cycle.pending_ops, key, window_id, op, fingerprint, std::move(flags));
}

asio::awaitable<void> propagate_merge_result(RunnerCycle& cycle, std::string partner_window_id,
                                             std::string merged_local_id) {
  Result<json> rows =
      co_await standalone_rest_call(cycle.rest(), "GET", std::string(kWindowsTable),
                                    "?id=eq." + net::percent_encode(partner_window_id) + "&select=flags");
  if (!rows) {
    cycle.audit("window_writeback_failed",
                json{{"window_id", partner_window_id}, {"op", "merge"}, {"error", rows.error().text}});
    co_return;
  }
  if (!rows->is_array() || rows->empty()) co_return;
  const json partner_flags = rows->front().is_object() ? rows->front().value("flags", json()) : json();
  if (!flag_is_true(partner_flags, "merge_pending")) co_return;
  co_await write_back_window_flags(cycle,
                                   replace_flag_with_value(partner_flags, "merge_pending", "merge_result",
                                                           result_member(merged_local_id, cycle.clock().wall_now())),
                                   partner_window_id, "merge", pending_op_key(partner_window_id, "merge"),
                                   json_fingerprint(partner_flags));
}

asio::awaitable<void> fail_pending_op(RunnerCycle& cycle, std::string window_id, std::string key, std::string op,
                                      std::string fingerprint, json flags_as_read, std::string error) {
  const std::uint32_t attempts = record_pending_op_failure(cycle.pending_ops, key, window_id, op, fingerprint, error);
  cycle.audit("pending_op_failed",
              json{{"window_id", window_id}, {"op", op}, {"attempts", attempts}, {"error", error}});
  if (attempts < kPendingOpAttempts) co_return;
  const bool split = op == "split";
  const std::string message =
      cut_error_text(fmt::format("{}在本机多次执行失败，已停止自动重试：{}", split ? "切分" : "合并", error));
  co_await write_back_window_flags(cycle,
                                   replace_flag_with_text(flags_as_read, split ? "split_pending" : "merge_pending",
                                                          split ? "split_error" : "merge_error", message),
                                   window_id, op, key, fingerprint);
}

}  // namespace corvane::standalone
