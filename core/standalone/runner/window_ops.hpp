#pragma once
// Split and merge of recorded windows: the cloud asks in a window's `flags` (`split_pending` with
// `split_at`, `merge_pending` with `merge_with_window_id`), the hub runs the command on its local
// segments and answers in the same flags (`split_result`/`merge_result`, or after three failures
// with the same flags `split_error`/`merge_error`), carrying a merge result over to the partner
// window. Failures and flags whose write failed are kept in the pending-operation store; the
// runner's flag retry stage writes the latter again.
//
// Threading: runs inside one runner cycle, one call or command at a time.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/standalone/runner/runner_cycle.hpp"

namespace corvane::standalone {

// Given up after this many failures of one operation with the same flags.
inline constexpr std::uint32_t kPendingOpAttempts = 3;

// The error of a split whose `split_at` is missing or no time.
inline constexpr std::string_view kSplitAtMissing = "切分待执行标记里没有合法的切分时间参数";

// The windows of `hub_row_id` (at most 100), each with a local segment: its split, then its merge.
boost::asio::awaitable<void> answer_window_flags(RunnerCycle& cycle, std::string hub_row_id);

// Writes new flags; success drops the operation's entry, failure is audited
// ("window_writeback_failed") and the flags are kept for the retry stage.
boost::asio::awaitable<void> write_back_window_flags(RunnerCycle& cycle, nlohmann::json flags, std::string window_id,
                                                     std::string op, std::string key, std::string fingerprint);

// Answers the partner window's own pending merge with the merged segment's id.
boost::asio::awaitable<void> propagate_merge_result(RunnerCycle& cycle, std::string partner_window_id,
                                                    std::string merged_local_id);

// Counts a failure ("pending_op_failed"); the third gives the operation up and writes the error
// member in place of the pending one.
boost::asio::awaitable<void> fail_pending_op(RunnerCycle& cycle, std::string window_id, std::string key, std::string op,
                                             std::string fingerprint, nlohmann::json flags_as_read, std::string error);

}  // namespace corvane::standalone
