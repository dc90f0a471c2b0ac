#pragma once
// The cloud's log pulls. Every 30 s, or at once on the hub.log_pull signal, the loop asks the hub
// API of each active binding which pulls wait for this hub and runs them one after the other: the
// lines of the pull's window collected (blocking pool), redacted with the check pass, headed and
// gzipped, an upload grant asked for, the segment PUT to the granted URL and the completion receipt
// sent (three attempts). A failure ends the pull with a failure receipt and a diagnostic event; a
// pull past its time limit is dropped where it stands and closed the same way.
//
// Threading: coroutines of one task (the cloud supervisor's "log_pull") on the cloud sync runtime;
// only the collection runs on the blocking pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/cloud/cloud_context.hpp"
#include "core/diag/log_pull_records.hpp"
#include "core/hub/hub_state.hpp"
#include "core/logging/hub_log.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/notify.hpp"

namespace corvane::diag {

// The waits of the log pull; tests shorten them.
struct LogPullTimings {
  std::chrono::nanoseconds cycle_wait = std::chrono::seconds{30};  // after each cycle, unless woken
  std::chrono::milliseconds request_limit = std::chrono::seconds{120};
  std::chrono::nanoseconds first_retry_pause = std::chrono::seconds{2};   // before completion attempt 2
  std::chrono::nanoseconds second_retry_pause = std::chrono::seconds{5};  // before attempt 3
  // The per-pull limit; none: the live-debug knob log_pull_process_timeout_secs.
  std::optional<std::chrono::nanoseconds> pull_limit;
};

// The requests of one cycle: each bounded by `limit`; a reply body is read up to `max_reply_bytes`
// (more fails as too large) or, for replies nobody reads, cut there.
struct LogPullClient {
  std::chrono::milliseconds limit{std::chrono::seconds{120}};

  net::HttpRequest request(std::string method, std::string url, net::HttpHeaders headers, std::string body,
                           std::size_t max_reply_bytes, bool reply_unread) const;
};

// A collected window made ready for upload: the header line, a line feed and the redacted lines,
// gzipped. The error tells the check pass's refusal (its text) from a compressor failure.
struct LogSegment {
  std::uint64_t bytes_raw = 0;  // of the text before compression
  std::string gz;
};
struct SegmentError {
  bool refused_by_check = false;
  std::string text;
};
std::expected<LogSegment, SegmentError> make_log_segment(WallTime window_start, WallTime window_end,
                                                         const logging::LogWindow& window);

// POSTs {fail_code, fail_detail, request_id} to {base}/api/corvanes/{row}/log-pulls/fail; true when
// answered 2xx. Failures are warning lines; never retried.
boost::asio::awaitable<bool> send_fail_receipt(const LogPullClient& client, const cloud::BindingCloudCoords& target,
                                               std::string_view base, std::string pull_id, std::string fail_code,
                                               nlohmann::json fail_detail);

// The failure receipt, then LOG_PULL_STAGE_FAILED (delivered) or LOG_PULL_RECEIPT_FAILED.
boost::asio::awaitable<void> report_stage_failure(hub::HubState& hub, const LogPullClient& client,
                                                  const cloud::BindingCloudCoords& target, std::string_view base,
                                                  std::string pull_id, std::string stage, std::string fail_code,
                                                  nlohmann::json fail_detail);

// One pull from collection to receipt; every outcome is a receipt, an event and a log line.
boost::asio::awaitable<void> run_log_pull(std::shared_ptr<hub::HubState> hub, const LogPullClient& client,
                                          cloud::BindingCloudCoords target, std::string base, PendingPull pull,
                                          LogPullTimings timings = {});

// Latches the target's hub row id; only when it was not latched, LOG_PULL_POLL_FAILED
// "stage={} {}". Never fails.
boost::asio::awaitable<void> report_poll_failed(hub::HubState& hub, const cloud::BindingCloudCoords& target,
                                                std::string_view stage, std::string_view detail);

// One poll cycle over every target, one pull at a time.
boost::asio::awaitable<void> run_log_pull_cycle(std::shared_ptr<hub::HubState> hub, LogPullTimings timings = {});

// True when the wake-up ended the wait, false when `period` passed first.
boost::asio::awaitable<bool> wait_for_next_cycle(runtime::Notify& wake, std::chrono::nanoseconds period);

struct LogPullOptions {
  LogPullTimings timings;
  std::function<void()> after_cycle;  // tests: called at each cycle's end
};

// The task body: wait, cycle, again; never returns.
boost::asio::awaitable<void> log_pull_loop(std::shared_ptr<hub::HubState> hub, LogPullOptions options = {});

// "+08:00": the local offset from UTC at `at` (TZ applies).
std::string local_utc_offset_text(WallTime at);
// `at` in local time with whole seconds and that offset ("Z" at offset 0).
std::string local_rfc3339_seconds(WallTime at);

}  // namespace corvane::diag
