#pragma once
// Cloud print jobs: the organisation's queued `print_jobs` rows of the mapped printers are claimed
// one by one (a conditional update from "queued" to "printing"), printed on the configured printer
// the mapping names, and written back "done", or "failed" with the print error's code. Also the two
// readers of job keys in hub log lines.
//
// Threading: the job functions run as tasks of the cloud channel; each awaits its calls one after
// another and keeps no state between calls.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/cloud/fallback_mapping.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/devices/printer/printer_context.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::edge {

// The cadence and limits of the cloud job loops (dimension requests, WES upload) and of the
// paper-change check; tests scale them.
struct CloudJobTiming {
  std::chrono::milliseconds cycle{15'000};                       // wait before each cycle
  std::chrono::milliseconds rest_timeout = cloud::kRestTimeout;  // each backend request
  std::chrono::milliseconds upload_timeout{15'000};              // each hub API request
  std::chrono::milliseconds scale_read{3'000};                   // one weight reading
  std::size_t max_reply_bytes = 4 * 1024 * 1024;                 // cloud replies are outside input
};

// A backend client for the context's coordinates with the job limits.
cloud::RestClient job_rest_client(const std::string& url, const std::string& anon_key, const std::string& org_id,
                                  const CloudJobTiming& timing);

// The print job id a log line names after "job_id=": up to the next "job_id=", cut before white
// space, "," or "，"; none when absent or empty.
std::optional<std::string> print_job_key(std::string_view line);
// "cloud:" and the task id a log line names after "任务 ": up to the next "任务 ", cut before white
// space; none when absent or empty.
std::optional<std::string> claimed_task_key(std::string_view line);

// A cloud document name as a spooler job title: invalid UTF-8 replaced, control characters as
// blanks, runs of white space as one, trimmed, at most 100 characters; empty when nothing is left.
std::string safe_job_title(std::string_view name);

// Reads the queued jobs of the mapped devices (oldest first; again without the paper columns when
// that read fails) and runs each. The rows are read as they come (cloud::postgrest_rows), each up to
// cloud::kMaxPrintJobRowBytes; a longer one is left out and logged. Nothing without mappings.
// Failures are logged, never thrown.
boost::asio::awaitable<void> poll_print_jobs(std::shared_ptr<hub::HubState> state, cloud::RestClient rest,
                                             std::vector<cloud::PrinterCloudMapping> mappings,
                                             devices::PrinterContext printer);

// Claims, prints and writes back one job row; a row without a mapping or configured printer is left
// alone.
boost::asio::awaitable<void> execute_print_job(std::shared_ptr<hub::HubState> state, cloud::RestClient rest,
                                               std::vector<cloud::PrinterCloudMapping> mappings, nlohmann::json row,
                                               devices::PrinterContext printer);

// The queued jobs of the organisation for the cloud devices the fallback mapping gives this printer
// whose paper is wider or taller than w × h inches by more than 0.001 in. None without a cloud
// context or a mapping of the printer, or when a read fails.
boost::asio::awaitable<std::optional<std::size_t>> count_unfit_cloud_jobs(std::shared_ptr<hub::HubState> state,
                                                                          std::string printer_name, float w_in,
                                                                          float h_in, CloudJobTiming timing = {});

}  // namespace corvane::edge
