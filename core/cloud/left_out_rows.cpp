#include "core/cloud/left_out_rows.hpp"

#include <utility>

#include <fmt/core.h>

#include "core/base/text.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/cloud/rest_client.hpp"

namespace corvane::cloud {
namespace {

std::string shown_id(const LeftOutRow& row) { return row.id.empty() ? "（无 id）" : text::to_valid_utf8(row.id); }

}  // namespace

std::vector<LeftOutRow> LeftOutReports::fresh(const RowList& list) {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::size_t> now;
  std::vector<LeftOutRow> out;
  for (const LeftOutRow& row : list.oversized) {
    const auto it = told_.find(row.id);
    if (it == told_.end() || it->second != row.bytes) out.push_back(row);
    now.insert_or_assign(row.id, row.bytes);
  }
  told_ = std::move(now);
  return out;
}

records::DiagEvent left_out_row_event(std::string step, std::string_view table, const LeftOutRow& row,
                                      bool camera_rows) {
  records::DiagEvent event =
      records::diag_event_warning(std::move(step), std::string(kCloudRowTooLargeCode),
                                  fmt::format("云端表 {} 的行 {} 长 {} 字节，超过单行上限 {} 字节，未读取", table,
                                              shown_id(row), row.bytes, kMaxCloudRowBytes));
  if (camera_rows && !row.id.empty()) event.camera_id = text::to_valid_utf8(row.id);
  return event;
}

boost::asio::awaitable<void> report_left_out_rows(hub::HubState& state, const logging::Logger& log, std::string step,
                                                  std::string table, const RowList& list, LeftOutReports& told,
                                                  bool camera_rows) {
  const std::vector<LeftOutRow> rows = told.fresh(list);
  // The cuts and the unnamed rows, without a copy of the rows.
  RowList cuts;
  cuts.oversized_count = list.oversized_count - list.oversized.size();
  cuts.past_limit = list.past_limit;
  cuts.cut = list.cut;
  for (const std::string& line : left_out_texts(table, cuts)) log.warn("{}", line);
  if (rows.empty()) co_return;
  const std::shared_ptr<CloudPart> part = state.cloud.get();
  for (const LeftOutRow& row : rows) {
    records::DiagEvent event = left_out_row_event(step, table, row, camera_rows);
    log.warn("{}", event.message);
    if (part && part->submit_diagnostic()) co_await part->submit_diagnostic()(std::move(event));
  }
}

}  // namespace corvane::cloud
