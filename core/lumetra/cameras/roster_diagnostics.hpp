#pragma once
// The camera roster cycle's quiet diagnostics: cycle ids, the last cycle's record file
// (lm-cycle-latest.json in the hub's home folder, only while debug logging is on), the roster_sync
// chain line written only when its values change, the warnings given once per process, and a
// change-only information line for the roster loops.
//
// The memories behind them (sequence counter, chain values, once-only flags, last change key) live
// in one RosterDiagnostics object held by the main Lumetra runtime, so each hub state starts fresh.
// Threading: any task or thread; the counter and the flags are atomics, the chain values and the
// last key each have their own mutex, held only while comparing, logging and storing.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/clock.hpp"

namespace corvane::lumetra {

// "lm-cycle-latest.json": the last cycle's record, in the hub's home folder.
inline constexpr std::string_view kCycleRecordFile = "lm-cycle-latest.json";

// The values of one full cycle that the roster_sync chain line reports.
struct RosterSyncValues {
  std::string cycle_id;
  std::string org_id;
  std::string hub_row_id;
  bool from_roster = false;
  std::uint64_t pulled = 0;    // cloud rows
  bool desired = false;        // some cloud row is enabled
  std::uint64_t plans = 0;     // binding plans
  std::uint64_t accepted = 0;  // discovered rows the cloud accepted; shown, never compared
  bool rejected = false;       // the discovered-camera report had a rejection
};

// "lmcyc-" + UTC time as %Y%m%d%H%M%S + "-" + the sequence number.
std::string format_cycle_id(WallTime now, std::uint64_t sequence);

// Writes the record (two-space indented, keys sorted) to lm-cycle-latest.json in the hub's home
// folder, replacing the previous one, while debug logging is on; otherwise does nothing. Write
// errors (a missing home folder too) are dropped. Blocks on file work.
void write_cycle_record(const nlohmann::json& record);

class RosterDiagnostics {
 public:
  // A new cycle id; the first of this object has sequence number 1. Every id drawn counts.
  std::string next_cycle_id(const Clock& clock);

  // The "lm-chain step=roster_sync ..." information line when this is the first call or the
  // pulled count, desired flag, plans count or outcome differs from the last call's; the values are
  // remembered either way.
  void log_roster_sync_chain(const RosterSyncValues& values);

  // The warning that the cloud has cameras but nothing was listed here; given once.
  void warn_cloud_cameras_without_local_devices(std::size_t cloud_rows);

  // True for the first call only: whether the caller is to give the first-rejection warning of the
  // discovered-camera report.
  bool take_first_report_rejection();

  // Writes `message` as an information line when `key` differs from the previous call's key (or
  // there was none), then remembers the key.
  void log_on_change(std::string_view key, std::string message);

 private:
  struct ChainMemory {
    std::uint64_t pulled = 0;
    std::uint64_t plans = 0;
    bool desired = false;
    bool ok = false;
    bool operator==(const ChainMemory&) const = default;
  };

  std::atomic<std::uint64_t> sequence_{0};
  std::mutex chain_mutex_;
  std::optional<ChainMemory> chain_;  // none: never written
  std::atomic<bool> no_devices_warned_{false};
  std::atomic<bool> rejection_warned_{false};
  std::mutex change_mutex_;
  std::optional<std::string> last_key_;
};

}  // namespace corvane::lumetra
