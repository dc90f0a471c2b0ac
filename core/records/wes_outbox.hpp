#pragma once
// The WES outbox: reports on warehouse-execution device jobs wait in `wes-outbox.jsonl` of the log
// folder until the cloud takes them; `wes-outbox-state.json` beside it keeps, per device, the last
// sequence number given, so numbers keep rising after events leave the outbox. Every operation works
// on the whole files under one process-wide lock over both; the calls block, so run them on the
// blocking pool.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"

namespace corvane::wes {

inline constexpr std::string_view kWesOutboxFileName = "wes-outbox.jsonl";
inline constexpr std::string_view kWesOutboxStateFileName = "wes-outbox-state.json";
inline constexpr std::size_t kWesOutboxCap = 2000;

struct StoredWesEvent {
  std::string device_id;
  std::uint64_t device_seq = 0;
  std::optional<std::string> job_id;  // left out when absent
  std::string event_code;
  nlohmann::json payload;
  std::string occurred_at;  // RFC 3339, "Z" with milliseconds
  std::string organization_id;
};

struct WesOutboxState {
  std::map<std::string, std::uint64_t> next_seq_by_device;  // the last number given per device
};

const codec::RecordInfo& describe(codec::Tag<StoredWesEvent>);
const codec::RecordInfo& describe(codec::Tag<WesOutboxState>);

// The event codes enqueue accepts (exact texts).
bool is_wes_event_code(std::string_view code);

// The events of an outbox text, in file order; lines that cannot be read are dropped.
std::vector<StoredWesEvent> parse_wes_outbox(std::string_view text);

// The one lock over both files of the folder (a plain mutex: never hold it across an await).
std::mutex& wes_outbox_mutex(const std::filesystem::path& log_folder);

// The outbox of the folder (takes the lock): empty when the file is missing; an error ("读取 WES outbox 失败: {}")
// when it exists but cannot be read, so that no rewrite erases it.
Result<std::vector<StoredWesEvent>> load_wes_outbox(const std::filesystem::path& log_folder);

// The state of the folder; missing, unreadable or invalid counts as empty.
WesOutboxState load_wes_outbox_state(const std::filesystem::path& log_folder);

// The two writers below expect the caller to hold wes_outbox_mutex.
// Writes the state (indented). Errors: "创建 WES outbox 目录失败: {}", "写 WES outbox 状态失败: {}",
// "落盘 WES outbox 状态失败: {}".
Status write_wes_outbox_state(const std::filesystem::path& log_folder, const WesOutboxState& state);

// Rewrites the outbox. Errors: "创建 WES outbox 目录失败: {}", "写 WES outbox 失败: {}",
// "落盘 WES outbox 失败: {}".
Status rewrite_wes_outbox(const std::filesystem::path& log_folder, const std::vector<StoredWesEvent>& events);

struct WesEventInput {
  std::string device_id;
  std::optional<std::string> job_id;
  std::string event_code;
  nlohmann::json payload;
  std::string occurred_at;
  std::string organization_id;
};

// Gives the event 1 + the larger of the device's highest number in the outbox and in the state,
// stores that number in the state first (a later failure keeps it spent), appends the event, keeps
// the newest 2000 and rewrites the outbox. Returns the number. A code outside the seven gives
// "未知 WES 事件码: {}" and nothing is written.
Result<std::uint64_t> enqueue_wes_event_for_tests(const std::filesystem::path& log_folder, WesEventInput event);

// Removes the events named by (device id, number) and rewrites the outbox.
Status ack_wes_events(const std::filesystem::path& log_folder,
                      const std::vector<std::pair<std::string, std::uint64_t>>& acknowledged);

}  // namespace corvane::wes
