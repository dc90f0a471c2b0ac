#pragma once
// Rows a roster could not keep (RowList::left_out), told to the people who look after the hub: a
// warning in the log and a diagnostic event naming the table, the row's id and why (its size, its
// nesting, the fault in its text). A row that stays left out is told once, again when its size or
// reason changes or after it was kept in between.
//
// Threading: a LeftOutReports is shared by the passes of one roster (which never overlap) through a
// shared_ptr; its table is behind a mutex all the same.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/cloud/row_list_reader.hpp"
#include "core/hub/hub_state.hpp"
#include "core/logging/logging.hpp"
#include "core/records/diag_journal.hpp"

namespace corvane::cloud {

inline constexpr std::string_view kCloudRowTooLargeCode = "CLOUD_ROW_TOO_LARGE";
inline constexpr std::string_view kCloudRowUnreadableCode = "CLOUD_ROW_UNREADABLE";

class LeftOutReports {
 public:
  // The named rows of `list` not told before; the rows of earlier lists missing from it are
  // forgotten, so they are told again should they come back too long.
  std::vector<LeftOutRow> fresh(const RowList& list);

 private:
  std::mutex mutex_;
  std::map<std::string, LeftOutRow> told_;  // by id
};

// The diagnostic event of one row: warning, `step`, kCloudRowTooLargeCode for a row too long or
// kCloudRowUnreadableCode for one too deep or broken, the row's id as its camera id when `camera_rows`.
records::DiagEvent left_out_row_event(std::string step, std::string_view table, const LeftOutRow& row,
                                      bool camera_rows);

// Logs each fresh row of `list` and each cut of it (every time) with `log`, and submits one event
// per fresh row through the hub's diagnostics service (only logs without one).
boost::asio::awaitable<void> report_left_out_rows(hub::HubState& state, const logging::Logger& log, std::string step,
                                                  std::string table, const RowList& list, LeftOutReports& told,
                                                  bool camera_rows);

}  // namespace corvane::cloud
