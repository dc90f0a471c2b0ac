#include "core/diag/log_pull_records.hpp"

#include <utility>

#include "core/diag/diag_report.hpp"
#include "core/records/diag_journal.hpp"

namespace corvane::diag {

const codec::RecordInfo& describe(codec::Tag<PendingPull>) {
  static const codec::RecordInfo info = codec::record<PendingPull>("PendingPull")
                                            .field("id", &PendingPull::id)
                                            .field("window_start", &PendingPull::window_start)
                                            .field("window_end", &PendingPull::window_end)
                                            .field("max_segment_bytes", &PendingPull::max_segment_bytes);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<PendingResp>) {
  static const codec::RecordInfo info =
      codec::record<PendingResp>("PendingResp").field("pulls", &PendingResp::pulls, codec::kDefault);
  return info;
}

Result<PendingResp> read_pending_resp_json(std::string_view text) { return codec::read_json<PendingResp>(text); }

Result<PendingPull> read_pending_pull_json_for_tests(std::string_view text) {
  return codec::read_json<PendingPull>(text);
}

Result<std::vector<PendingPull>> read_pending_pull_list_json_for_tests(std::string_view text) {
  return codec::read_json<std::vector<PendingPull>>(text);
}

boost::asio::awaitable<void> emit_log_pull_event(hub::HubState& hub, std::string request_id, std::string level,
                                                 std::string code, std::string message) {
  records::DiagEvent event;
  event.level = std::move(level);
  event.step = "hub_log_pull";
  event.error_code = std::move(code);
  event.message = std::move(message);
  event.job_id = std::move(request_id);
  co_await submit_diag_event(hub, std::move(event));
}

}  // namespace corvane::diag
