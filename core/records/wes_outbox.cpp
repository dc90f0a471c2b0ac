/*
 * Stores device events as JSON lines and hands out their per-device numbers, with the last numbers
 * in a second file. Enqueue and acknowledge each hold the folder's mutex for a whole cycle: load,
 * change in memory, rewrite. The number is saved before the event that carries it, and an
 * acknowledged event leaves by being filtered out of the rewritten file.
 */
#include "core/records/wes_outbox.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/jsonl_queue.hpp"
#include "core/logging/logging.hpp"
#include "core/records/edge_files.hpp"

namespace corvane::wes {

const codec::RecordInfo& describe(codec::Tag<StoredWesEvent>) {
  static const codec::RecordInfo info =
      codec::record<StoredWesEvent>("StoredWesEvent")
          .field("device_id", &StoredWesEvent::device_id)
          .field("device_seq", &StoredWesEvent::device_seq)
          .field("job_id", &StoredWesEvent::job_id, codec::kDefault | codec::kOmitAbsent)
          .field("event_code", &StoredWesEvent::event_code)
          .field("payload", &StoredWesEvent::payload, codec::kDefault)
          .field("occurred_at", &StoredWesEvent::occurred_at)
          .field("organization_id", &StoredWesEvent::organization_id);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<WesOutboxState>) {
  static const codec::RecordInfo info =
      codec::record<WesOutboxState>("WesOutboxState").field("next_seq_by_device", &WesOutboxState::next_seq_by_device);
  return info;
}

// The comparison is exact, so "Accepted" or a code with a trailing space is refused.
bool is_wes_event_code(std::string_view code) {
  static constexpr std::array<std::string_view, 7> kCodes = {"accepted", "arrived",   "progress",     "completed",
                                                             "failed",   "telemetry", "state_changed"};
  return std::ranges::find(kCodes, code) != kCodes.end();
}

std::vector<StoredWesEvent> parse_wes_outbox(std::string_view text) {
  return codec::read_json_lines<StoredWesEvent>(text);
}

// Keyed by the outbox path alone, yet it guards the state file too; code that touches only the
// state must still take this one.
std::mutex& wes_outbox_mutex(const std::filesystem::path& log_folder) {
  return file_path_mutex(log_folder / kWesOutboxFileName);
}

namespace {

const logging::Logger kLog{"corvane_core::records::wes_outbox"};

// The load without the lock, for enqueue and acknowledge, which hold the non-recursive mutex
// already; load_wes_outbox would block them.
Result<std::vector<StoredWesEvent>> load_unlocked(const std::filesystem::path& log_folder) {
  auto bytes = read_file_if_exists(log_folder / kWesOutboxFileName);
  if (!bytes) return failf("读取 WES outbox 失败: {}", bytes.error().text);
  if (!*bytes) return std::vector<StoredWesEvent>{};
  return parse_wes_outbox(**bytes);
}

}  // namespace

Result<std::vector<StoredWesEvent>> load_wes_outbox(const std::filesystem::path& log_folder) {
  std::lock_guard lock(wes_outbox_mutex(log_folder));
  return load_unlocked(log_folder);
}

// Takes no lock. An empty state does not by itself restart the numbers, because enqueue also looks
// at the events still waiting.
WesOutboxState load_wes_outbox_state(const std::filesystem::path& log_folder) {
  auto bytes = read_file_bytes(log_folder / kWesOutboxStateFileName);
  if (!bytes) return {};
  auto state = codec::read_json<WesOutboxState>(*bytes);
  if (!state) return {};
  return std::move(*state);
}

Status write_wes_outbox_state(const std::filesystem::path& log_folder, const WesOutboxState& state) {
  if (auto made = edge::ensure_private_folder(log_folder); !made) {
    return failf("创建 WES outbox 目录失败: {}", made.error().text);
  }
  AtomicWriteStep step = AtomicWriteStep::kNone;
  auto written = write_file_atomic(log_folder / kWesOutboxStateFileName, codec::write_json_indented(state),
                                   AtomicWriteOptions{.failed_step = &step});
  if (!written) {
    if (step == AtomicWriteStep::kRename) return failf("落盘 WES outbox 状态失败: {}", written.error().text);
    return failf("写 WES outbox 状态失败: {}", written.error().text);
  }
  return ok();
}

Status rewrite_wes_outbox(const std::filesystem::path& log_folder, const std::vector<StoredWesEvent>& events) {
  if (auto made = edge::ensure_private_folder(log_folder); !made) {
    return failf("创建 WES outbox 目录失败: {}", made.error().text);
  }
  // The whole text is built first and written in one atomic step. Each event ends with a line
  // feed, the last one too; an empty list gives an empty file.
  std::string text;
  for (const auto& event : events) {
    text += codec::write_json(event);
    text += '\n';
  }
  AtomicWriteStep step = AtomicWriteStep::kNone;
  auto written = write_file_atomic(log_folder / kWesOutboxFileName, text, AtomicWriteOptions{.failed_step = &step});
  if (!written) {
    if (step == AtomicWriteStep::kRename) return failf("落盘 WES outbox 失败: {}", written.error().text);
    return failf("写 WES outbox 失败: {}", written.error().text);
  }
  return ok();
}

Result<std::uint64_t> enqueue_wes_event_for_tests(const std::filesystem::path& log_folder, WesEventInput input) {
  // Checked before the lock and before any file is touched.
  if (!is_wes_event_code(input.event_code)) return failf("未知 WES 事件码: {}", input.event_code);
  std::lock_guard lock(wes_outbox_mutex(log_folder));
  WesOutboxState state = load_wes_outbox_state(log_folder);
  auto events = load_unlocked(log_folder);
  // Returning before the first write leaves both files as they were when the outbox cannot be
  // read.
  if (!events) return std::unexpected(events.error());

  // Takes the larger of both sources. With 7 in the state and events 5 and 9 waiting for the
  // device, highest becomes 9 and the new event gets 10; a device found in neither starts at 1.
  std::uint64_t highest = 0;
  if (auto it = state.next_seq_by_device.find(input.device_id); it != state.next_seq_by_device.end()) {
    highest = it->second;
  }
  for (const auto& event : *events) {
    if (event.device_id == input.device_id) highest = std::max(highest, event.device_seq);
  }
  // One more would wrap around to 0 and break the rising order, so the device is refused.
  if (highest == UINT64_MAX) return failf("WES 设备 {} 的序号已用尽", input.device_id);
  const std::uint64_t seq = highest + 1;

  state.next_seq_by_device[input.device_id] = seq;
  // This must come before the outbox write. If that write then fails, number 10 is skipped and the
  // next event gets 11; in the other order a number could be given twice.
  if (auto saved = write_wes_outbox_state(log_folder, state); !saved) return std::unexpected(saved.error());

  // The moves empty the input, so device_id must not be read from it after this point.
  events->push_back(StoredWesEvent{std::move(input.device_id), seq, std::move(input.job_id),
                                   std::move(input.event_code), std::move(input.payload), std::move(input.occurred_at),
                                   std::move(input.organization_id)});
  // Counts the events of all devices together, so a busy device can push out another's oldest.
  // With 2001 events, one goes from the front.
  if (events->size() > kWesOutboxCap) {
    const std::size_t dropped = events->size() - kWesOutboxCap;
    events->erase(events->begin(), events->begin() + static_cast<std::ptrdiff_t>(dropped));
    kLog.warn("WES outbox 超上限 {} 条，已丢弃最旧 {} 条未发事件", kWesOutboxCap, dropped);
  }
  if (auto written = rewrite_wes_outbox(log_folder, *events); !written) return std::unexpected(written.error());
  return seq;
}

Status ack_wes_events(const std::filesystem::path& log_folder,
                      const std::vector<std::pair<std::string, std::uint64_t>>& acknowledged) {
  std::lock_guard lock(wes_outbox_mutex(log_folder));
  auto events = load_unlocked(log_folder);
  if (!events) return std::unexpected(events.error());
  // Numbers repeat across devices, so both parts of the pair must match. Pairs that match nothing
  // are ignored, which makes a repeated acknowledgement harmless; the file is rewritten either
  // way.
  std::erase_if(*events, [&](const StoredWesEvent& event) {
    return std::ranges::any_of(acknowledged, [&](const auto& pair) {
      return pair.first == event.device_id && pair.second == event.device_seq;
    });
  });
  return rewrite_wes_outbox(log_folder, *events);
}

}  // namespace corvane::wes
