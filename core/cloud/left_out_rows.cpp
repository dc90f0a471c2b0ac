/*
 * Reports rows that a roster read had to leave out, without repeating itself on each pass.
 * report_left_out_rows asks LeftOutReports which rows are new, logs the cuts of the list, then
 * logs and submits one event per new row. The memory of told rows is replaced on every pass, so it
 * holds just the latest list.
 */
#include "core/cloud/left_out_rows.hpp"

#include <utility>

#include "core/base/text.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/cloud/rest_client.hpp"

namespace corvane::cloud {
std::vector<LeftOutRow> LeftOutReports::fresh(const RowList& list) {
  std::lock_guard lock(mutex_);
  std::map<std::string, LeftOutRow> now;
  std::vector<LeftOutRow> out;
  for (const LeftOutRow& row : list.left_out) {
    const auto it = told_.find(row.id);
    // A row told at 900 bytes is told again at 950, or when its reason changes.
    if (it == told_.end() || it->second.bytes != row.bytes || it->second.reason != row.reason) out.push_back(row);
    now.insert_or_assign(row.id, row);
  }
  told_ = std::move(now);
  return out;
}

records::DiagEvent left_out_row_event(std::string step, std::string_view table, const LeftOutRow& row,
                                      bool camera_rows) {
  const std::string_view code = row.reason == LeftOutReason::too_long ? kCloudRowTooLargeCode : kCloudRowUnreadableCode;
  records::DiagEvent event = records::diag_event_warning(std::move(step), std::string(code), left_out_text(table, row));
  if (camera_rows && !row.id.empty()) event.camera_id = text::to_valid_utf8(row.id);
  return event;
}

boost::asio::awaitable<void> report_left_out_rows(hub::HubState& state, const logging::Logger& log, std::string step,
                                                  std::string table, const RowList& list, LeftOutReports& told,
                                                  bool camera_rows) {
  const std::vector<LeftOutRow> rows = told.fresh(list);
  // The cuts and the unnamed rows, without a copy of the rows.
  RowList cuts;
  // The total includes the rows listed by name: 5 counted with 3 listed leaves 2 to report as
  // unnamed.
  cuts.left_out_count = list.left_out_count - list.left_out.size();
  cuts.past_limit = list.past_limit;
  cuts.past_values = list.past_values;
  cuts.cut = list.cut;
  cuts.broken = list.broken;
  cuts.not_list = list.not_list;
  for (const std::string& line : left_out_texts(table, cuts)) log.warn("{}", line);
  if (rows.empty()) co_return;
  // Holding the shared pointer keeps the service alive across the awaits below.
  const std::shared_ptr<CloudPart> part = state.cloud.get();
  for (const LeftOutRow& row : rows) {
    records::DiagEvent event = left_out_row_event(step, table, row, camera_rows);
    // Logged first, since the submission moves the event away.
    log.warn("{}", event.message);
    if (part && part->submit_diagnostic()) co_await part->submit_diagnostic()(std::move(event));
  }
}

}  // namespace corvane::cloud
