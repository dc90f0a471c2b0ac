#include "core/diag/diag_report.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/base/instant.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"
#include "core/diag/diag_access.hpp"
#include "core/diag/diag_bundle.hpp"
#include "core/diag/diag_identity.hpp"
#include "core/hub/live_report_state.hpp"
#include "core/live/live_report.hpp"
#include "core/logging/hub_log.hpp"
#include "core/logging/logging.hpp"
#include "core/logging/redaction.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::diag {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

const logging::Logger kLog{"corvane_core::diag::diag_report"};

constexpr std::string_view kOs = "linux";
constexpr std::string_view kBundlePollPath = "/api/devices/diag-events?pending=bundle_requests";
constexpr std::size_t kRefusalExcerpt = 200;

std::string redact_for_journal(std::string_view text) { return logging::redact_outgoing_text(text); }

class JournalPrintDiagnostics final : public ws::PrintDiagnostics {
 public:
  explicit JournalPrintDiagnostics(hub::HubState& hub) : hub_(hub) {}

  asio::awaitable<void> record_daily_count(std::string device_id, bool ok) override {
    const Clock& clock = hub_.clock();
    co_await runtime::run_blocking([&] { record_daily_diag_count(device_id, ok ? 1 : 0, ok ? 0 : 1, clock); });
  }

  asio::awaitable<void> submit(ws::PrintDiagEvent event) override {
    config::PrinterEntry printer;
    printer.device_id = event.device_id;
    printer.name = event.printer_name;
    printer.model = event.model;
    printer.connection = event.connection;
    records::DiagEvent diag =
        attach_printer_to_diag_event(records::diag_event_error(event.step, event.code, event.message), printer);
    diag.job_id = event.job_id;
    co_await submit_diag_event(hub_, std::move(diag));
  }

 private:
  hub::HubState& hub_;
};

bool is_non_negative_integer(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::size_t queue_length(const std::filesystem::path& folder) {
  Result<std::vector<records::StoredDiagEvent>> queue = records::read_diag_queue(folder);
  return queue ? queue->size() : 0;
}

json event_object(const records::StoredDiagEvent& event, const DiagUploadContext& context) {
  json out = json::object();
  out["deviceSeq"] = event.seq;
  out["occurredAt"] = event.occurred_at;
  out["level"] = event.level;
  out["step"] = event.step;
  out["message"] = event.message;
  out["hub_version"] = event.hub_version;
  out["brand"] = event.brand;
  out["os"] = event.os;
  if (event.error_code) out["errorCode"] = *event.error_code;
  if (event.device_id) out["deviceKey"] = *event.device_id;
  if (event.job_id) out["jobId"] = *event.job_id;
  json payload = json::object();
  if (event.session_id) payload["session_id"] = *event.session_id;
  if (event.camera_id) payload["camera_id"] = *event.camera_id;
  if (context.hub_row_id && !context.hub_row_id->empty()) payload["hub_row_id"] = *context.hub_row_id;
  payload["hub_local_id"] = context.hub_local_id;
  out["payload"] = std::move(payload);
  if (event.printer) {
    json printer = json::object();
    printer["name"] = event.printer->name;
    if (event.printer->model) printer["model"] = *event.printer->model;
    if (event.printer->connection) printer["connection"] = *event.printer->connection;
    out["printer"] = std::move(printer);
  }
  return out;
}

void settle_status(hub::HubState& hub, std::optional<bool> ok, std::uint64_t depth) {
  auto report = hub.live_report.get();
  if (!report) return;
  if (ok) {
    live::record_diag_flush(*report, *ok, depth, hub.clock().wall_now());
  } else {
    live::set_diag_queue_depth(*report, depth);
  }
}

std::uint64_t current_fail_streak(hub::HubState& hub) {
  auto report = hub.live_report.get();
  return report ? live::get_diag_flush_fail_streak(*report) : 0;
}

// What one round sent and what the server answered, or the failure text.
struct RoundOutcome {
  enum class Kind : std::uint8_t {
    kNothingQueued,      // no event and no closed day: nothing was sent
    kReportingDisabled,  // the server has turned reporting off
    kFlushed,            // `text` says what was removed
    kFailed,             // `text` is the failure
  };
  Kind kind = Kind::kFlushed;
  std::string text;

  bool ok() const { return kind != Kind::kFailed; }
};

RoundOutcome failure(std::string text) { return RoundOutcome{RoundOutcome::Kind::kFailed, std::move(text)}; }

asio::awaitable<RoundOutcome> upload(std::shared_ptr<hub::HubState> hub, const DiagUploadContext& context,
                                     const std::filesystem::path& folder) {
  const std::string today = records::diag_date_key(hub->clock());
  auto [events, rollups] = co_await runtime::run_blocking(
      [&] { return std::pair{take_queued_diag_events(folder, kDiagUploadBatch), closed_day_rollups(folder, today)}; });
  if (events.empty() && rollups.empty()) co_return RoundOutcome{RoundOutcome::Kind::kNothingQueued, {}};

  Result<net::HttpHeaders> headers = diag_request_headers(context);
  if (!headers) co_return failure(headers.error().text);
  const std::string body = build_diag_upload_body(context, CORVANE_VERSION, kOs, events, rollups).dump();
  net::HttpRequest request =
      diag_http_client()->request("POST", context.api_base + std::string(kDiagEventsPath), std::move(*headers), body);
  net::HttpResult sent = co_await net::http_send(std::move(request));
  if (!sent) {
    if (sent.error().head_arrived) co_return failure(fmt::format("诊断上报读响应失败: {}", sent.error().text));
    co_return failure(fmt::format("诊断上报请求失败: {}", sent.error().text));
  }
  if (sent->status < 200 || sent->status > 299) {
    co_return failure(fmt::format("诊断上报被拒 {}: {}", net::status_display(sent->status),
                                  text::first_chars(sent->body, kRefusalExcerpt)));
  }
  const json reply = codec::parse_json(sent->body).value_or(nullptr);
  const auto member = [&reply](const char* key) -> const json* {
    if (!reply.is_object()) return nullptr;
    auto found = reply.find(key);
    return found == reply.end() ? nullptr : &*found;
  };

  if (const json* enabled = member("reporting_enabled"); enabled && enabled->is_boolean() && !enabled->get<bool>()) {
    latch_diag_reporting_off(*hub);
    kLog.info("服务端已关闭诊断上报，停发并在 30 分钟后自动复查（队列保留）");
    co_return RoundOutcome{RoundOutcome::Kind::kReportingDisabled, {}};
  }

  std::size_t flushed_events = 0;
  std::size_t flushed_rollups = 0;
  if (!events.empty()) {
    const json* acked = member("acked_seqs");
    if (!acked || !acked->is_array()) co_return failure("诊断上报回执缺少 acked_seqs，事件队列保留下轮再试");
    std::vector<std::uint64_t> seqs = read_reply_seqs(*acked);
    if (const json* rejected = member("rejected_seqs")) {
      const std::vector<std::uint64_t> more = read_reply_seqs(*rejected);
      seqs.insert(seqs.end(), more.begin(), more.end());
    }
    if (seqs.empty()) co_return failure("诊断上报回执未确认任何事件，队列保留下轮再试");
    Result<std::size_t> removed =
        co_await runtime::run_blocking([&] { return remove_diag_events_by_seq(folder, seqs); });
    if (!removed) co_return failure(removed.error().text);
    flushed_events = *removed;
  }
  if (!rollups.empty()) {
    const json* acked = member("acked_rollups");
    if (!acked || !acked->is_array()) co_return failure("诊断上报回执缺少 acked_rollups，日计数保留下轮再试");
    std::vector<RollupKey> keys = read_reply_rollups(*acked);
    if (const json* rejected = member("rejected_rollups")) {
      const std::vector<RollupKey> more = read_reply_rollups(*rejected);
      keys.insert(keys.end(), more.begin(), more.end());
    }
    if (keys.empty()) co_return failure("诊断上报回执未点名任何日计数，保留下轮再试");
    Result<std::size_t> removed = co_await runtime::run_blocking([&] { return remove_diag_rollups(folder, keys); });
    if (!removed) co_return failure(removed.error().text);
    flushed_rollups = *removed;
  }
  co_return RoundOutcome{RoundOutcome::Kind::kFlushed,
                         fmt::format("flushed {} events, {} rollups", flushed_events, flushed_rollups)};
}

asio::awaitable<void> upload_round(std::shared_ptr<hub::HubState> hub) {
  std::optional<DiagUploadContext> context = co_await prepare_diag_upload_context(hub);
  if (!context) co_return;
  const std::filesystem::path folder = logging::hub_home_dir();
  const std::uint64_t previous = current_fail_streak(*hub);
  const RoundOutcome outcome = co_await upload(hub, *context, folder);
  const std::size_t depth = co_await runtime::run_blocking([&] { return queue_length(folder); });
  if (outcome.kind == RoundOutcome::Kind::kNothingQueued) {
    settle_status(*hub, std::nullopt, depth);
    co_return;
  }
  settle_status(*hub, outcome.ok(), depth);
  if (!outcome.ok()) {
    if (previous == 2) {
      kLog.error("诊断上报连续 3 轮失败（队列积压 {} 条），通道故障持续中: {}", depth, outcome.text);
    } else {
      kLog.warn("诊断上报失败，队列保留下轮再试: {}", outcome.text);
    }
    co_return;
  }
  if (outcome.kind == RoundOutcome::Kind::kReportingDisabled) co_return;
  kLog.info("诊断上报：{}", outcome.text);
  if (previous >= 3) {
    co_await submit_diag_event(
        *hub, records::diag_event_warning(
                  "diag", "DIAG_CHANNEL_RECOVERED",
                  fmt::format("诊断上报通道恢复：此前连续 {} 轮上报失败，现已恢复（本轮后队列剩余 {} 条）", previous,
                              depth)));
  }
}

asio::awaitable<void> bundle_poll(std::shared_ptr<hub::HubState> hub) {
  std::optional<DiagUploadContext> context = co_await prepare_diag_upload_context(hub);
  if (!context) co_return;
  Result<net::HttpHeaders> headers = diag_request_headers(*context);
  if (!headers) {
    kLog.warn("拉取诊断包请求失败（下轮再试）: {}", headers.error().text);
    co_return;
  }
  net::HttpRequest request =
      diag_http_client()->request("GET", context->api_base + std::string(kBundlePollPath), std::move(*headers));
  net::HttpResult sent = co_await net::http_send(std::move(request));
  if (!sent) {
    kLog.warn("拉取诊断包请求失败（下轮再试）: {}", sent.error().text);
    co_return;
  }
  if (sent->status < 200 || sent->status > 299) co_return;
  const auto reply = codec::parse_json(sent->body);
  if (!reply) co_return;
  diag_part(*hub)->set_bundle_requests(read_pending_bundle_requests(*reply));
}

}  // namespace

asio::awaitable<void> submit_diag_event(hub::HubState& hub, records::DiagEvent event) {
  std::string brand;
  {
    auto config = co_await hub.config.read();
    brand = diag_brand(*config);
  }
  const Clock& clock = hub.clock();
  Result<std::uint64_t> queued = co_await runtime::run_blocking([&] { return queue_diag_event(event, brand, clock); });
  if (!queued) kLog.warn("诊断事件入队失败（不影响业务）: {}", queued.error().text);
}

Result<std::uint64_t> queue_diag_event(const records::DiagEvent& event, std::string_view brand, const Clock& clock) {
  return records::enqueue_diag_event(logging::hub_home_dir(), event, brand, redact_for_journal, clock);
}

void record_daily_diag_count(std::string_view device_key, std::uint64_t ok, std::uint64_t failed, const Clock& clock) {
  const Status added = records::add_daily_diag_count(logging::hub_home_dir(), device_key, ok, failed, clock);
  if (!added) kLog.warn("诊断每日计数累计失败（不影响业务）: {}", added.error().text);
}

records::DiagEvent attach_printer_to_diag_event(records::DiagEvent event, const config::PrinterEntry& printer) {
  event.device_id = printer.device_id;
  event.printer = records::PrinterSnapshot{printer.name, printer.model, printer.connection};
  return event;
}

std::shared_ptr<ws::PrintDiagnostics> journal_print_diagnostics(hub::HubState& hub) {
  return std::make_shared<JournalPrintDiagnostics>(hub);
}

std::optional<RollupKey> read_rollup_key(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto date = value.find("date");
  if (date == value.end() || !date->is_string()) return std::nullopt;
  auto device = value.find("device_key");
  if (device == value.end()) device = value.find("deviceKey");
  std::string key = device != value.end() && device->is_string() ? device->get<std::string>() : std::string();
  return RollupKey{date->get<std::string>(), std::move(key)};
}

std::vector<std::uint64_t> read_reply_seqs(const json& list) {
  std::vector<std::uint64_t> out;
  if (!list.is_array()) return out;
  for (const json& element : list) {
    if (is_non_negative_integer(element)) out.push_back(element.get<std::uint64_t>());
  }
  return out;
}

std::vector<RollupKey> read_reply_rollups(const json& list) {
  std::vector<RollupKey> out;
  if (!list.is_array()) return out;
  for (const json& element : list) {
    if (std::optional<RollupKey> key = read_rollup_key(element)) out.push_back(std::move(*key));
  }
  return out;
}

std::vector<records::StoredDiagEvent> take_queued_diag_events(const std::filesystem::path& folder, std::size_t limit) {
  Result<std::vector<records::StoredDiagEvent>> queue = records::read_diag_queue(folder);
  if (!queue) return {};
  if (queue->size() > limit) queue->resize(limit);
  return std::move(*queue);
}

std::vector<records::DiagDailyCounts> closed_day_rollups(const std::filesystem::path& folder, std::string_view today) {
  Result<records::DiagStateFile> state = records::read_diag_state(folder);
  std::vector<records::DiagDailyCounts> out;
  if (!state) return out;
  for (records::DiagDailyCounts& row : state->daily) {
    if (row.date < today) out.push_back(std::move(row));
  }
  return out;
}

json build_diag_upload_body(const DiagUploadContext& context, std::string_view version, std::string_view os,
                            const std::vector<records::StoredDiagEvent>& events,
                            const std::vector<records::DiagDailyCounts>& rollups) {
  json body = json::object();
  body["organization_id"] = context.organization_id;
  body["hub_local_id"] = context.hub_local_id;
  body["hub_version"] = version;
  body["brand"] = context.brand;
  body["os"] = os;
  json list = json::array();
  for (const records::StoredDiagEvent& event : events) list.push_back(event_object(event, context));
  body["events"] = std::move(list);
  json rows = json::array();
  for (const records::DiagDailyCounts& row : rollups) {
    rows.push_back(json{{"kind", "daily_rollup"},
                        {"date", row.date},
                        {"device_id", row.device_key},
                        {"ok", row.ok},
                        {"failed", row.failed}});
  }
  body["rollups"] = std::move(rows);
  if (context.hub_row_id && !context.hub_row_id->empty()) body["hub_row_id"] = *context.hub_row_id;
  return body;
}

Result<std::size_t> remove_diag_events_by_seq(const std::filesystem::path& folder,
                                              const std::vector<std::uint64_t>& seqs) {
  if (seqs.empty()) return 0;
  const std::set<std::uint64_t> gone(seqs.begin(), seqs.end());
  auto lock = records::lock_diag_journal(folder);
  Result<std::vector<records::StoredDiagEvent>> queue = records::read_diag_queue(folder);
  if (!queue) return std::unexpected(queue.error());
  const std::size_t before = queue->size();
  std::erase_if(*queue, [&](const records::StoredDiagEvent& event) { return gone.contains(event.seq); });
  if (Status written = records::write_diag_queue(folder, *queue); !written) return std::unexpected(written.error());
  return before - queue->size();
}

Result<std::size_t> remove_diag_rollups(const std::filesystem::path& folder, const std::vector<RollupKey>& keys) {
  if (keys.empty()) return 0;
  const std::set<RollupKey> gone(keys.begin(), keys.end());
  auto lock = records::lock_diag_journal(folder);
  Result<records::DiagStateFile> state = records::read_diag_state(folder);
  if (!state) return std::unexpected(state.error());
  const std::size_t before = state->daily.size();
  std::erase_if(state->daily, [&](const records::DiagDailyCounts& row) {
    return gone.contains(RollupKey{row.date, row.device_key});
  });
  if (Status written = records::write_diag_state(folder, *state); !written) return std::unexpected(written.error());
  return before - state->daily.size();
}

std::vector<records::DiagBundleRequest> read_pending_bundle_requests(const json& reply) {
  const json* list = nullptr;
  if (reply.is_array()) {
    list = &reply;
  } else if (reply.is_object()) {
    for (const char* key : {"requests", "bundle_requests"}) {
      auto found = reply.find(key);
      if (found != reply.end() && found->is_array()) {
        list = &*found;
        break;
      }
    }
  }
  std::vector<records::DiagBundleRequest> out;
  if (!list) return out;
  const auto text_of = [](const json& object, const char* key, const char* fallback) -> std::optional<std::string> {
    auto found = object.find(key);
    if (found == object.end()) found = object.find(fallback);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  for (const json& element : *list) {
    if (!element.is_object()) continue;
    std::optional<std::string> id = text_of(element, "id", "request_id");
    if (!id) continue;
    records::DiagBundleRequest request;
    request.id = std::move(*id);
    request.hours = kDefaultBundleHours;
    if (auto hours = element.find("hours"); hours != element.end() && is_non_negative_integer(*hours)) {
      request.hours = static_cast<std::uint32_t>(hours->get<std::uint64_t>());
    }
    if (auto note = element.find("note"); note != element.end() && note->is_string())
      request.note = note->get<std::string>();
    request.requested_at = text_of(element, "requested_at", "requestedAt");
    out.push_back(std::move(request));
  }
  return out;
}

asio::awaitable<void> run_diag_upload_round(std::shared_ptr<hub::HubState> hub) {
  co_await upload_round(hub);
  co_await bundle_poll(hub);
}

asio::awaitable<void> diag_upload_loop(std::shared_ptr<hub::HubState> hub, DiagUploadOptions options) {
  for (;;) {
    if (options.wait) {
      co_await options.wait();
    } else {
      asio::steady_timer timer(co_await asio::this_coro::executor, kDiagUploadPause);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_await run_diag_upload_round(hub);
  }
}

}  // namespace corvane::diag
