#pragma once
// Diagnostic events and outcome tallies on their way to the hub API: the entry points every
// subsystem calls (submit_diag_event, record_daily_diag_count), the printer outcomes of the local
// API's print jobs, and the upload loop that once a minute sends the journal's oldest events and
// the tallies of finished days to "/api/devices/diag-events", trims what the server acknowledged
// or rejected, obeys its switch that turns reporting off and publishes pending bundle requests.
//
// Threading: the coroutines run on any task runtime; their journal file work runs on the blocking
// pool (the journal lock blocks). The loop is one task at a time (the cloud supervisor's "diag").
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/printer_scale_entries.hpp"
#include "core/diag/diag_identity.hpp"
#include "core/hub/hub_state.hpp"
#include "core/records/diag_journal.hpp"
#include "core/records/result_records.hpp"
#include "core/ws/actions/printer_actions.hpp"

namespace corvane::diag {

// ---- events and tallies ----

// Queues the event (message redacted) in the journal of the hub's home folder with the configured
// brand ("quillory" when unset). Never fails: a failure is one warning line. The event is on disk
// when this returns.
boost::asio::awaitable<void> submit_diag_event(hub::HubState& hub, records::DiagEvent event);

// The same journal write with a known brand; blocking. Its error text is the caller's to log.
Result<std::uint64_t> queue_diag_event(const records::DiagEvent& event, std::string_view brand,
                                       const Clock& clock = system_clock());

// Adds (ok, failed) to today's tally of the device. Never fails: a failure is one warning line.
// Blocking.
void record_daily_diag_count(std::string_view device_key, std::uint64_t ok, std::uint64_t failed,
                             const Clock& clock = system_clock());

// The event with the printer's device id and its name, model and connection.
records::DiagEvent attach_printer_to_diag_event(records::DiagEvent event, const config::PrinterEntry& printer);

// The print jobs' outcomes into the journal of this hub.
std::shared_ptr<ws::PrintDiagnostics> journal_print_diagnostics(hub::HubState& hub);

// ---- the upload ----

// (date, device key) of a tally as a reply names it.
using RollupKey = std::pair<std::string, std::string>;

// A key when `value` has a text `date`; the device key is the text of `device_key`, else of
// `deviceKey` when there is no `device_key`; empty when the member found is no text or missing.
std::optional<RollupKey> read_rollup_key(const nlohmann::json& value);

// The non-negative integers of a reply's sequence list (a missing or non-array member: none).
std::vector<std::uint64_t> read_reply_seqs(const nlohmann::json& list);
// The keys of a reply's roll-up list, elements without a key skipped.
std::vector<RollupKey> read_reply_rollups(const nlohmann::json& list);

// The first `limit` queued events, oldest first (an unreadable queue: none).
std::vector<records::StoredDiagEvent> take_queued_diag_events(const std::filesystem::path& folder, std::size_t limit);
// The tallies of days before `today` (text order), in file order.
std::vector<records::DiagDailyCounts> closed_day_rollups(const std::filesystem::path& folder, std::string_view today);

nlohmann::json build_diag_upload_body(const DiagUploadContext& context, std::string_view version, std::string_view os,
                                      const std::vector<records::StoredDiagEvent>& events,
                                      const std::vector<records::DiagDailyCounts>& rollups);

// Each under the journal lock for its whole cycle; an empty list does nothing. They return how
// many events (rows) left the file.
Result<std::size_t> remove_diag_events_by_seq(const std::filesystem::path& folder,
                                              const std::vector<std::uint64_t>& seqs);
Result<std::size_t> remove_diag_rollups(const std::filesystem::path& folder, const std::vector<RollupKey>& keys);

// The requests of a bundle poll's reply: an array, or one under `requests`, else `bundle_requests`.
std::vector<records::DiagBundleRequest> read_pending_bundle_requests(const nlohmann::json& reply);

inline constexpr std::chrono::seconds kDiagUploadPause{60};
inline constexpr std::size_t kDiagUploadBatch = 100;

struct DiagUploadOptions {
  // The pause before each round; empty: 60 s on a timer.
  std::function<boost::asio::awaitable<void>()> wait;
};

// One upload round, then the bundle request poll.
boost::asio::awaitable<void> run_diag_upload_round(std::shared_ptr<hub::HubState> hub);

// Forever: wait, then one round.
boost::asio::awaitable<void> diag_upload_loop(std::shared_ptr<hub::HubState> hub, DiagUploadOptions options = {});

}  // namespace corvane::diag
