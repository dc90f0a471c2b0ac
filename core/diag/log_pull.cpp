#include "core/diag/log_pull.hpp"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <time.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/core.h>

#include "core/base/gzip.hpp"
#include "core/base/hash.hpp"
#include "core/base/instant.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/diag/diag_access.hpp"
#include "core/diag/diag_identity.hpp"
#include "core/diag/diag_report.hpp"
#include "core/hub/sync_signal_state.hpp"
#include "core/live/live_debug.hpp"
#include "core/logging/hub_log.hpp"
#include "core/logging/logging.hpp"
#include "core/logging/redaction.hpp"
#include "core/net/http_status.hpp"
#include "core/net/url.hpp"
#include "core/records/diag_journal.hpp"
#include "core/records/grant_resp.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/timers.hpp"
#include "core/station/hub_api_client.hpp"
#include "core/station/upgrade.hpp"

namespace corvane::diag {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::diag::log_pull"};

constexpr std::size_t kPendingReplyCap = 1024 * 1024;
constexpr std::size_t kGrantReplyCap = 64 * 1024;
constexpr std::size_t kUnreadReplyCap = 4 * 1024;  // receipts and the upload: their bodies are never read
constexpr std::uint64_t kHeaderAllowance = 320;    // bytes of the budget kept for the segment's header line

std::string endpoint(std::string_view base, const cloud::BindingCloudCoords& target, std::string_view leaf) {
  // The row id is one path segment whatever it holds.
  return fmt::format("{}/api/corvanes/{}/log-pulls/{}", base, net::percent_encode(target.hub_row_id), leaf);
}

Result<net::HttpHeaders> hub_headers(const cloud::BindingCloudCoords& target) {
  return station::build_hub_auth_headers(target.anon_key, target.hub_row_id, target.device_token_hash);
}

// What a request came to: no response, a response (its status; the body when read whole), or a
// response whose body could not be read.
struct Outcome {
  std::optional<net::HttpError> no_response;
  int status = 0;
  std::string body;
  std::optional<std::string> body_error;
};

Outcome outcome_of(net::HttpResult result) {
  Outcome out;
  if (result) {
    out.status = result->status;
    out.body = std::move(result->body);
  } else if (result.error().head_arrived) {
    out.status = result.error().status;
    out.body_error = result.error().text;
  } else {
    out.no_response = std::move(result.error());
  }
  return out;
}

asio::awaitable<Outcome> send(net::HttpRequest request) {
  co_return outcome_of(co_await net::http_send(std::move(request)));
}

// ---- the collection, detached on the blocking pool ----

// Where the collection leaves its outcome. The pull may be dropped at its time limit while the
// collection still reads files; the result then lands here and nobody looks.
struct CollectSlot {
  std::mutex mutex;
  std::optional<Result<logging::LogWindow>> outcome;
  runtime::Notify done;
};

asio::awaitable<void> collect_into(std::shared_ptr<CollectSlot> slot, std::filesystem::path dir, WallTime start,
                                   WallTime end, std::uint64_t budget, std::filesystem::path relay_dir) {
  Result<logging::LogWindow> outcome = fail("收拢任务未完成");
  try {
    outcome =
        co_await runtime::run_blocking([&] { return logging::collect_log_window(dir, start, end, budget, relay_dir); });
  } catch (const std::exception& error) {
    outcome = fail(error.what());
  }
  {
    std::lock_guard lock(slot->mutex);
    slot->outcome = std::move(outcome);
  }
  slot->done.notify_one();
}

asio::awaitable<Result<logging::LogWindow>> collect_window(const PendingPull& pull, std::uint64_t budget) {
  auto slot = std::make_shared<CollectSlot>();
  const Result<std::filesystem::path> config = config::config_dir();
  asio::co_spawn(co_await asio::this_coro::executor,
                 collect_into(slot, logging::hub_home_dir(), pull.window_start, pull.window_end, budget,
                              config ? *config / "live" : std::filesystem::path()),
                 asio::detached);
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->outcome) co_return std::move(*slot->outcome);
    }
    // A notification wait does not see cancellation: look at it at least this often.
    co_await slot->done.wait_for(std::chrono::milliseconds{100});
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

// The upload may go to an https URL, or http on this machine; never with user information (it
// would be sent as a login).
Status check_upload_url(std::string_view url) {
  const auto parsed = net::parse_url(url);
  if (!parsed) return fail("upload_url 无法解析: " + parsed.error().text);
  if (parsed->has_userinfo()) return fail("upload_url 不得带用户信息");
  const std::string host = parsed->host.value_or("");
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  if (parsed->scheme == "https" || (parsed->scheme == "http" && loopback)) return ok();
  return fail("upload_url 须为 https（本机地址可用 http）");
}

json window_instants(const PendingPull& pull) {
  return json{{"window_end", format_rfc3339(pull.window_end)}, {"window_start", format_rfc3339(pull.window_start)}};
}

json optional_instant(const std::optional<WallTime>& at) { return at ? json(format_rfc3339(*at)) : json(nullptr); }

// One completion attempt's failure as the receipt's "last" records it; none for a rejection.
struct Attempt {
  bool delivered = false;
  bool rejected = false;
  int status = 0;
  std::string last;
};

Attempt classify_completion(const Outcome& outcome) {
  if (outcome.no_response)
    return Attempt{.last = outcome.no_response->is_timeout() ? "transport=timeout" : "transport=send"};
  if (net::is_2xx(outcome.status)) return Attempt{.delivered = true, .status = outcome.status};
  if (outcome.status >= 400 && outcome.status <= 499 && outcome.status != 408 && outcome.status != 429) {
    return Attempt{.rejected = true, .status = outcome.status};
  }
  return Attempt{.status = outcome.status, .last = fmt::format("status={}", outcome.status)};
}

// A stage failure inside run_log_pull: its warning line (when it has one), then the receipt.
struct StageFailure {
  std::string stage;
  std::string fail_code;
  json detail;
  std::optional<std::string> warning;
};

StageFailure upload_failed(std::string stage, std::optional<std::string> warning = std::nullopt) {
  return StageFailure{stage, "UPLOAD_FAILED", json{{"stage", stage}}, std::move(warning)};
}

// Every step up to the upload; a value when the segment is in place and confirmed next.
struct Uploaded {
  logging::LogWindow window;
  std::uint64_t bytes_raw = 0;
  std::uint64_t bytes_gz = 0;
  std::string sha256;
  std::string object_key;
};

asio::awaitable<std::variant<Uploaded, StageFailure>> collect_and_upload(const LogPullClient& client,
                                                                         const cloud::BindingCloudCoords& target,
                                                                         std::string_view base,
                                                                         const PendingPull& pull) {
  const std::uint64_t budget =
      pull.max_segment_bytes > kHeaderAllowance ? pull.max_segment_bytes - kHeaderAllowance : 0;
  Result<logging::LogWindow> window = co_await collect_window(pull, budget);
  if (!window) {
    co_return StageFailure{"collect_join", "COLLECT_FAILED", json{{"stage", "collect_join"}},
                           fmt::format("Hub 日志拉取 {} 收拢任务失败: {}", pull.id, window.error().text)};
  }
  if (window->empty) co_return StageFailure{"collect_empty", "NO_LOG_IN_WINDOW", window_instants(pull), std::nullopt};

  std::expected<LogSegment, SegmentError> segment = make_log_segment(pull.window_start, pull.window_end, *window);
  if (!segment && segment.error().refused_by_check) {
    co_return StageFailure{"redact", "REDACTION_FAILED", json{{"check", segment.error().text}},
                           fmt::format("Hub 日志拉取 {} 脱敏回检不过，整单失败: {}", pull.id, segment.error().text)};
  }
  if (!segment)
    co_return upload_failed("gzip", fmt::format("Hub 日志拉取 {} gzip 失败: {}", pull.id, segment.error().text));
  std::string gz = std::move(segment->gz);

  Uploaded out;
  out.bytes_raw = segment->bytes_raw;
  out.bytes_gz = gz.size();
  out.sha256 = sha256_hex(gz);

  Result<net::HttpHeaders> headers = hub_headers(target);
  if (!headers) {
    co_return upload_failed("grant_headers",
                            fmt::format("Hub 日志拉取 {} 取凭证前通道头构造失败: {}", pull.id, headers.error().text));
  }
  const Outcome granted =
      co_await send(client.request("POST", endpoint(base, target, "upload-grant"), std::move(*headers),
                                   json{{"request_id", pull.id}}.dump(), kGrantReplyCap, false));
  if (granted.no_response) {
    co_return upload_failed("grant_transport",
                            fmt::format("Hub 日志拉取 {} 取上传凭证失败: {}", pull.id, granted.no_response->text));
  }
  if (!net::is_2xx(granted.status)) {
    co_return StageFailure{
        "grant_status", "UPLOAD_FAILED", json{{"stage", "grant_status"}, {"status", granted.status}},
        fmt::format("Hub 日志拉取 {} 取上传凭证回 {}", pull.id, net::status_display(granted.status))};
  }
  Result<records::GrantResp> grant = granted.body_error ? Result<records::GrantResp>(fail(*granted.body_error))
                                                        : records::read_grant_resp(granted.body);
  if (grant) {
    if (Status usable = check_upload_url(grant->upload_url); !usable) grant = std::unexpected(usable.error());
  }
  if (!grant) {
    co_return upload_failed("grant_parse",
                            fmt::format("Hub 日志拉取 {} 凭证响应解析失败: {}", pull.id, grant.error().text));
  }
  if (grant->max_gz_bytes && out.bytes_gz > *grant->max_gz_bytes) {
    co_return StageFailure{
        "grant_limit", "UPLOAD_FAILED",
        json{{"stage", "grant_limit"}, {"bytes_gz", out.bytes_gz}, {"max_gz_bytes", *grant->max_gz_bytes}},
        std::nullopt};
  }

  // The upload carries none of the hub's credentials: the URL itself is the grant.
  const Outcome put = co_await send(client.request("PUT", grant->upload_url, {{"content-type", "application/gzip"}},
                                                   std::move(gz), kUnreadReplyCap, true));
  if (put.no_response) {
    co_return StageFailure{"put", "UPLOAD_FAILED",
                           json{{"stage", "put"}, {"error_class", put.no_response->is_timeout() ? "timeout" : "send"}},
                           std::nullopt};
  }
  if (!net::is_2xx(put.status)) {
    co_return StageFailure{"put", "UPLOAD_FAILED", json{{"stage", "put"}, {"status", put.status}}, std::nullopt};
  }
  out.window = std::move(*window);
  out.object_key = grant->object_key;
  co_return out;
}

asio::awaitable<void> confirm_upload(hub::HubState& hub, const LogPullClient& client,
                                     const cloud::BindingCloudCoords& target, std::string_view base,
                                     const PendingPull& pull, const Uploaded& up, const LogPullTimings& timings) {
  const WallTime now = hub.clock().wall_now();
  const json body{{"request_id", pull.id},
                  {"object_key", up.object_key},
                  {"bytes_raw", up.bytes_raw},
                  {"bytes_gz", up.bytes_gz},
                  {"sha256", up.sha256},
                  {"actual_start", optional_instant(up.window.first_ts)},
                  {"actual_end", optional_instant(up.window.last_ts)},
                  {"truncated", up.window.truncated},
                  {"partial", up.window.incomplete},
                  {"redaction_version", 1},
                  {"hub_tz", local_utc_offset_text(now)},
                  {"hub_now", local_rfc3339_seconds(now)}};
  const std::string text = body.dump();  // members in key order
  const std::string url = endpoint(base, target, "complete");
  std::string last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt == 2) co_await runtime::pause_for(timings.first_retry_pause);
    if (attempt == 3) co_await runtime::pause_for(timings.second_retry_pause);
    Result<net::HttpHeaders> headers = hub_headers(target);
    if (!headers) {
      kLog.warn("Hub 日志拉取 {} complete 前通道头构造失败（第 {} 次）: {}", pull.id, attempt, headers.error().text);
      last = "headers";
      continue;
    }
    const Attempt outcome = classify_completion(
        co_await send(client.request("POST", url, std::move(*headers), text, kUnreadReplyCap, true)));
    if (outcome.delivered) {
      kLog.info("Hub 日志拉取 {} 完成（raw {}B / gz {}B，行 {}）", pull.id, up.bytes_raw, up.bytes_gz,
                up.window.line_count);
      co_await emit_log_pull_event(
          hub, pull.id, "info", "LOG_PULL_COMPLETED",
          fmt::format("bytes_raw={} bytes_gz={} attempts={}", up.bytes_raw, up.bytes_gz, attempt));
      co_return;
    }
    if (outcome.rejected) {
      kLog.warn("Hub 日志拉取 {} complete 被云端回 {}（云端已裁决），不回 fail", pull.id, outcome.status);
      co_await emit_log_pull_event(hub, pull.id, "error", "LOG_PULL_COMPLETE_REJECTED",
                                   fmt::format("status={}", outcome.status));
      co_return;
    }
    last = outcome.last;
  }
  kLog.warn("Hub 日志拉取 {} complete 重试耗尽（{}），回 COMPLETE_FAILED 收口", pull.id, last);
  co_await emit_log_pull_event(hub, pull.id, "error", "LOG_PULL_COMPLETE_FAILED",
                               fmt::format("attempts=3 last={}", last));
  const bool delivered = co_await send_fail_receipt(client, target, base, pull.id, "COMPLETE_FAILED",
                                                    json{{"stage", "complete"}, {"attempts", 3}, {"last", last}});
  if (!delivered) {
    co_await emit_log_pull_event(hub, pull.id, "error", "LOG_PULL_RECEIPT_FAILED",
                                 "stage=complete code=COMPLETE_FAILED");
  }
}

// One target of a cycle: the poll, then its pulls in the reply's order.
asio::awaitable<void> poll_target(const std::shared_ptr<hub::HubState>& hub, const LogPullClient& client,
                                  const cloud::BindingCloudCoords& target, const std::optional<std::string>& api_base,
                                  std::chrono::nanoseconds pull_limit, const LogPullTimings& timings) {
  const std::string_view brand = text::trim_white(target.brand);
  std::optional<std::string> web_base =
      pick_hub_web_base(target.api_base, api_base ? std::optional<std::string_view>(*api_base) : std::nullopt,
                        brand.empty() ? std::nullopt : std::optional<std::string_view>(target.brand));
  if (!web_base) {
    kLog.warn("Hub 日志拉取：条目 {} 的 api_base 无法推导品牌 app 基址（api_base={}），本轮跳过", target.hub_row_id,
              target.api_base);
    co_await report_poll_failed(*hub, target, "base_derive", "api_base underivable");
    co_return;
  }
  std::string base = std::move(*web_base);
  while (!base.empty() && base.back() == '/') base.pop_back();

  Result<net::HttpHeaders> headers = hub_headers(target);
  if (!headers) {
    kLog.warn("Hub 日志拉取通道头构造失败（下轮再试）: {}", headers.error().text);
    co_await report_poll_failed(*hub, target, "headers", "machine headers build failed");
    co_return;
  }
  const Outcome polled = co_await send(
      client.request("GET", endpoint(base, target, "pending"), std::move(*headers), {}, kPendingReplyCap, false));
  if (polled.no_response) {
    kLog.warn("Hub 日志拉取 pending 拉取失败（下轮再试）: {}", polled.no_response->text);
    co_await report_poll_failed(*hub, target, "pending_transport", "request send failed");
    co_return;
  }
  if (!net::is_2xx(polled.status)) {
    kLog.warn("Hub 日志拉取 pending 回 {}（下轮再试）", net::status_display(polled.status));
    co_await report_poll_failed(*hub, target, "pending_status", fmt::format("status={}", polled.status));
    co_return;
  }
  Result<PendingResp> reply =
      polled.body_error ? Result<PendingResp>(fail(*polled.body_error)) : read_pending_resp_json(polled.body);
  if (!reply) {
    kLog.warn("Hub 日志拉取 pending 响应解析失败: {}", reply.error().text);
    co_await report_poll_failed(*hub, target, "pending_parse", "response json parse failed");
    co_return;
  }
  diag_part(*hub)->clear_poll_failure(target.hub_row_id);

  for (PendingPull& pull : reply->pulls) {
    co_await emit_log_pull_event(
        *hub, pull.id, "info", "LOG_PULL_CLAIMED",
        fmt::format("window_start={} window_end={}", format_rfc3339(pull.window_start, TimeForm::kOffset),
                    format_rfc3339(pull.window_end, TimeForm::kOffset)));
    const std::string id = pull.id;
    const auto finished = co_await runtime::race(run_log_pull(hub, client, target, base, std::move(pull), timings),
                                                 runtime::pause_for(pull_limit));
    if (finished.index() == 0) continue;
    kLog.warn("Hub 日志拉取 {} 处理超时（{}s），按失败回执收口", id,
              std::chrono::duration_cast<std::chrono::seconds>(pull_limit).count());
    co_await report_stage_failure(*hub, client, target, base, id, "process_timeout", "COLLECT_FAILED",
                                  json{{"stage", "process_timeout"}});
  }
}

}  // namespace

std::expected<LogSegment, SegmentError> make_log_segment(WallTime window_start, WallTime window_end,
                                                         const logging::LogWindow& window) {
  Result<std::string> redacted = logging::redact_log_text(window.text);
  if (!redacted) return std::unexpected(SegmentError{true, redacted.error().text});
  std::string text = logging::log_segment_header(window_start, window_end, window.first_ts, window.last_ts,
                                                 window.truncated, window.incomplete);
  text += '\n';
  text += *redacted;
  Result<std::string> gz = gzip_compress(text);
  if (!gz) return std::unexpected(SegmentError{false, gz.error().text});
  return LogSegment{text.size(), std::move(*gz)};
}

net::HttpRequest LogPullClient::request(std::string method, std::string url, net::HttpHeaders headers, std::string body,
                                        std::size_t max_reply_bytes, bool reply_unread) const {
  net::HttpRequest request = net::bounded_request(std::move(method), std::move(url), std::move(headers),
                                                  std::move(body), limit, max_reply_bytes);
  request.cut_body_at_cap = reply_unread;
  return request;
}

asio::awaitable<bool> send_fail_receipt(const LogPullClient& client, const cloud::BindingCloudCoords& target,
                                        std::string_view base, std::string pull_id, std::string fail_code,
                                        json fail_detail) {
  Result<net::HttpHeaders> headers = hub_headers(target);
  if (!headers) {
    kLog.warn("Hub 日志拉取 fail 回执通道头构造失败 request={}: {}", pull_id, headers.error().text);
    co_return false;
  }
  const json body{{"request_id", pull_id}, {"fail_code", fail_code}, {"fail_detail", std::move(fail_detail)}};
  const Outcome sent = co_await send(
      client.request("POST", endpoint(base, target, "fail"), std::move(*headers), body.dump(), kUnreadReplyCap, true));
  if (sent.no_response) {
    kLog.warn("Hub 日志拉取 fail 回执发送失败 request={} code={}: {}", pull_id, fail_code, sent.no_response->text);
    co_return false;
  }
  if (net::is_2xx(sent.status)) co_return true;
  kLog.warn("Hub 日志拉取 fail 回执被服务端回 {} request={} code={}", net::status_display(sent.status), pull_id,
            fail_code);
  co_return false;
}

asio::awaitable<void> report_stage_failure(hub::HubState& hub, const LogPullClient& client,
                                           const cloud::BindingCloudCoords& target, std::string_view base,
                                           std::string pull_id, std::string stage, std::string fail_code,
                                           json fail_detail) {
  const bool delivered = co_await send_fail_receipt(client, target, base, pull_id, fail_code, std::move(fail_detail));
  co_await emit_log_pull_event(
      hub, pull_id, "error", delivered ? "LOG_PULL_STAGE_FAILED" : "LOG_PULL_RECEIPT_FAILED",
      fmt::format("stage={} fail_code={} receipt={}", stage, fail_code, delivered ? "delivered" : "not_delivered"));
}

asio::awaitable<void> run_log_pull(std::shared_ptr<hub::HubState> hub, const LogPullClient& client,
                                   cloud::BindingCloudCoords target, std::string base, PendingPull pull,
                                   LogPullTimings timings) {
  auto uploaded = co_await collect_and_upload(client, target, base, pull);
  if (auto* failure = std::get_if<StageFailure>(&uploaded)) {
    if (failure->warning) kLog.warn("{}", *failure->warning);
    co_await report_stage_failure(*hub, client, target, base, pull.id, failure->stage, failure->fail_code,
                                  std::move(failure->detail));
    co_return;
  }
  co_await confirm_upload(*hub, client, target, base, pull, std::get<Uploaded>(uploaded), timings);
}

asio::awaitable<void> report_poll_failed(hub::HubState& hub, const cloud::BindingCloudCoords& target,
                                         std::string_view stage, std::string_view detail) {
  if (!diag_part(hub)->latch_poll_failure(target.hub_row_id)) co_return;
  co_await submit_diag_event(hub, records::diag_event_error("hub_log_pull", "LOG_PULL_POLL_FAILED",
                                                            fmt::format("stage={} {}", stage, detail)));
}

asio::awaitable<void> run_log_pull_cycle(std::shared_ptr<hub::HubState> hub, LogPullTimings timings) {
  const std::vector<cloud::BindingCloudCoords> targets = co_await station::collect_upgrade_targets(hub);
  if (targets.empty()) co_return;
  const std::chrono::nanoseconds pull_limit = timings.pull_limit.value_or(
      std::chrono::seconds{live::current_live_debug_params().log_pull_process_timeout_secs});
  std::optional<std::string> api_base;
  {
    auto config = co_await hub->config.read();
    api_base = config->cloud.api_base;
  }
  const LogPullClient client{timings.request_limit};
  for (const cloud::BindingCloudCoords& target : targets) {
    co_await poll_target(hub, client, target, api_base, pull_limit, timings);
  }
}

asio::awaitable<bool> wait_for_next_cycle(runtime::Notify& wake, std::chrono::nanoseconds period) {
  co_return co_await wake.wait_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(period));
}

asio::awaitable<void> log_pull_loop(std::shared_ptr<hub::HubState> hub, LogPullOptions options) {
  const auto signals = hub->sync_signals.get();
  // Without the signal record nothing wakes the loop early; the cycles still run.
  const std::shared_ptr<runtime::Notify> wake = signals ? signals->log_pull_wake : std::make_shared<runtime::Notify>();
  for (;;) {
    if (co_await wait_for_next_cycle(*wake, options.timings.cycle_wait)) {
      kLog.info("Hub 日志拉取领取轮被 hub.log_pull 信号唤醒（提前一轮）");
    }
    co_await run_log_pull_cycle(hub, options.timings);
    if (options.after_cycle) options.after_cycle();
  }
}

std::string local_utc_offset_text(WallTime at) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  const time_t t = static_cast<time_t>(seconds);
  ::tzset();  // localtime_r does not re-read TZ by itself
  struct tm local{};
  long offset = 0;
  if (::localtime_r(&t, &local) != nullptr) offset = local.tm_gmtoff;
  const long minutes = std::labs(offset) / 60;
  return fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string local_rfc3339_seconds(WallTime at) {
  const WallTime whole = std::chrono::floor<std::chrono::seconds>(at);
  const time_t t = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count());
  ::tzset();
  struct tm local{};
  const long offset = ::localtime_r(&t, &local) != nullptr ? local.tm_gmtoff : 0;
  if (offset == 0) return format_rfc3339(whole);
  return format_rfc3339_at_offset(whole, static_cast<int>(offset / 60)).value_or(format_rfc3339(whole));
}

}  // namespace corvane::diag
