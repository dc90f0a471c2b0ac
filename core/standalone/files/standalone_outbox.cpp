/*
 * Queues hub events in memory and mirrors them in a file with one JSON document per line. Loading
 * rebuilds the list from that file. Enqueueing normally appends one flushed line, but rewrites the
 * file once the list is full. Recording failures and removing entries change the list first and
 * then rewrite the whole file from it. Event bodies are built separately and handed to the queue
 * as payloads.
 */
#include "core/standalone/files/standalone_outbox.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/atomic_file.hpp"
#include "core/base/instant.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/logging/logging.hpp"
#include "core/standalone/files/local_index.hpp"
#include "core/standalone/files/verified_json_file.hpp"

namespace corvane::standalone {
namespace {

const logging::Logger kLog{"corvane_core::standalone::outbox"};

// The closed list of names that enqueue_hub_event accepts. Loading does not check against it, so
// entries already in the file are kept whatever their type.
constexpr std::array<std::string_view, 7> kHubEventTypes = {
    "hub.scan",           "hub.heartbeat",      "hub.bind_result",     "hub.camera_status",
    "hub.segment_opened", "hub.segment_closed", "hub.recorder_status",
};

// Each entry ends with a line feed, so a later append starts on a line of its own. JSON escapes
// line breaks inside strings, so a payload cannot split its line. An empty list gives an empty
// file.
std::string outbox_text(const std::vector<OutboxEntry>& entries) {
  std::string text;
  for (const OutboxEntry& entry : entries) {
    text += outbox_entry_to_json(entry);
    text += '\n';
  }
  return text;
}

// Drops entries from the front part `[0, droppable)` until at most kOutboxCap remain: heartbeats
// first (a later one reports the same), then the oldest. Returns how many went.
std::size_t trim_to_cap(std::vector<OutboxEntry>& entries, std::size_t droppable) {
  if (entries.size() <= kOutboxCap) return 0;
  // With an excess of 3 and a single heartbeat at index 5, the first pass marks 5 and the second
  // marks 0 and 1.
  const std::size_t excess = entries.size() - kOutboxCap;
  std::vector<bool> dropped(entries.size(), false);
  std::size_t marked = 0;
  for (std::size_t i = 0; i < droppable && marked < excess; ++i) {
    if (entries[i].event_type == "hub.heartbeat") {
      dropped[i] = true;
      ++marked;
    }
  }
  // Heartbeats did not cover the excess, so the oldest unmarked entries go too. If the droppable
  // part runs out first, fewer are removed than the excess.
  for (std::size_t i = 0; i < droppable && marked < excess; ++i) {
    if (!dropped[i]) {
      dropped[i] = true;
      ++marked;
    }
  }
  // Survivors are moved over in their old order, so the queue stays oldest first.
  std::vector<OutboxEntry> kept;
  kept.reserve(entries.size() - marked);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move(entries[i]));
  }
  entries = std::move(kept);
  return marked;
}

void warn_trimmed(std::size_t dropped) {
  if (dropped == 0) return;
  kLog.warn("standalone outbox 超上限 {} 条，已丢弃最旧 {} 条未发事件（心跳优先）", kOutboxCap, dropped);
}

}  // namespace

const codec::RecordInfo& describe(codec::Tag<OutboxEntry>) {
  static const codec::RecordInfo info = codec::record<OutboxEntry>("OutboxEntry")
                                            .field("entry_id", &OutboxEntry::entry_id)
                                            .field("idempotency_key", &OutboxEntry::idempotency_key)
                                            .field("event_type", &OutboxEntry::event_type)
                                            .field("payload", &OutboxEntry::payload)
                                            .field("attempts", &OutboxEntry::attempts)
                                            .field("created_at", &OutboxEntry::created_at);
  return info;
}

std::string outbox_entry_to_json(const OutboxEntry& entry) { return codec::write_json(entry); }

bool is_hub_event_type(std::string_view event_type) {
  return std::ranges::find(kHubEventTypes, event_type) != kHubEventTypes.end();
}

StandaloneOutbox load_event_outbox(const std::filesystem::path& folder) {
  StandaloneOutbox outbox{folder, {}};
  auto bytes = read_whole_file(folder / kOutboxFileName);
  if (!bytes) return outbox;
  // Each line is judged alone, so one bad byte costs only its own line.
  std::string_view text = *bytes;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text::trim_white(text.substr(0, end));
    // A last line without a line feed is still parsed; the rest then becomes empty and ends the
    // loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    auto entry = codec::read_json<OutboxEntry>(line);
    if (!entry) {
      kLog.warn("standalone outbox 行解析失败（跳过）：{}", entry.error().text);
      continue;
    }
    outbox.entries.push_back(std::move(*entry));
  }
  // No entry is new here, so the whole list may be trimmed. The file is left as it is; the list
  // now holds exactly kOutboxCap entries, so the next new event takes the path that rewrites the
  // file.
  warn_trimmed(trim_to_cap(outbox.entries, outbox.entries.size()));
  return outbox;
}

// Adds an event once per idempotency key and returns the key. The in-memory list changes only
// after the file operation has succeeded, so a failed call leaves the list as it was.
Result<std::string> enqueue_hub_event(StandaloneOutbox& outbox, std::string_view idempotency_key,
                                      std::string_view event_type, nlohmann::json body, const Clock& clock) {
  if (!is_hub_event_type(event_type)) return failf("事件名不在 Hub 事件词表内，拒绝入队：{}", event_type);
  // A key already in the list counts as success, and the new body is discarded. Only entries still
  // queued are compared, so a key can be queued again once its entry has been removed.
  const bool queued = std::ranges::any_of(
      outbox.entries, [&](const OutboxEntry& entry) { return entry.idempotency_key == idempotency_key; });
  if (queued) return std::string(idempotency_key);

  OutboxEntry entry{uuid_v4(),       std::string(idempotency_key), std::string(event_type), std::move(body), 0,
                    clock.wall_now()};
  if (const int err = create_private_folders(outbox.folder); err != 0) {
    return failf("建 outbox 目录失败：{}", errno_text(err));
  }
  if (outbox.entries.size() >= kOutboxCap) {
    // Full: the trimmed list with the new entry replaces the file whole, so a crash leaves either.
    std::vector<OutboxEntry> next = outbox.entries;
    // Works on a copy, so the live list keeps its entries if the write fails.
    next.push_back(std::move(entry));
    // The last position is excluded so that the new event is never the one dropped. From exactly
    // kOutboxCap entries the excess is 1: the oldest heartbeat goes, or the oldest entry if there
    // is no heartbeat.
    const std::size_t dropped = trim_to_cap(next, next.size() - 1);
    if (Status written = write_verified_json_file(outbox.folder / kOutboxFileName, outbox_text(next)); !written) {
      return std::unexpected(std::move(written.error()));
    }
    outbox.entries = std::move(next);
    warn_trimmed(dropped);
    return std::string(idempotency_key);
  }
  // The record writer cannot fail, so the serialisation error never arises.
  std::string line = outbox_entry_to_json(entry);
  line += '\n';
  {
    const std::filesystem::path file = outbox.folder / kOutboxFileName;
    const VerifiedFileLock lock(file);  // not while a rewrite replaces the file
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return failf("打开 outbox 失败：{}", errno_text(errno));
    (void)::fchmod(fd.get(), 0600);  // a file made by someone else with a wider mode
    if (const int err = write_all_to_fd(fd.get(), line); err != 0) return failf("写 outbox 失败：{}", errno_text(err));
    // Success is reported after the flush, so a queued event does not exist merely in the system's
    // write cache.
    if (::fsync(fd.get()) != 0) return failf("outbox 落盘失败：{}", errno_text(errno));
  }
  outbox.entries.push_back(std::move(entry));
  return std::string(idempotency_key);
}

Status save_event_outbox(const StandaloneOutbox& outbox) {
  return write_verified_json_file(outbox.folder / kOutboxFileName, outbox_text(outbox.entries));
}

// Adds one failed attempt to each named entry; ids no longer in the list are ignored. When saving
// fails, the new counts stay in memory and go out with the next successful save.
void count_outbox_failures(StandaloneOutbox& outbox, const std::vector<std::string>& entry_ids) {
  // The views point into `entry_ids`, which outlives the set, so no strings are copied.
  const std::set<std::string_view> named(entry_ids.begin(), entry_ids.end());
  for (OutboxEntry& entry : outbox.entries) {
    // The counter stops at its maximum instead of wrapping round to 0.
    if (named.contains(entry.entry_id) && entry.attempts < std::numeric_limits<std::uint32_t>::max()) {
      ++entry.attempts;
    }
  }
  if (Status saved = save_event_outbox(outbox); !saved) {
    kLog.warn("standalone outbox attempts 落盘失败（下轮重试）：{}", saved.error().text);
  }
}

// The entries leave the list even when saving fails. The file may then still hold them, and a
// reload before the next successful save would bring them back.
Status remove_outbox_entries(StandaloneOutbox& outbox, const std::vector<std::string>& entry_ids) {
  const std::set<std::string_view> named(entry_ids.begin(), entry_ids.end());
  std::erase_if(outbox.entries, [&](const OutboxEntry& entry) { return named.contains(entry.entry_id); });
  return save_event_outbox(outbox);
}

// Builds the event body: three common members, the segment's members if one is given, then the
// extras. The hub's id goes under hub_local_id and the segment's own id under
// segment_hub_local_id, so the two do not collide.
nlohmann::json build_hub_event(std::string_view event_type, std::string_view hub_id, const LocalSegment* segment,
                               const nlohmann::json& extra, const Clock& clock) {
  nlohmann::json body = nlohmann::json::object();
  body["type"] = std::string(event_type);
  body["hub_local_id"] = std::string(hub_id);
  body["emitted_at"] = format_rfc3339(clock.wall_now(), TimeForm::kOffset);
  if (segment) {
    body["segment_hub_local_id"] = segment->hub_local_id;
    body["hub_seq"] = segment->hub_seq;
    body["started_at"] = format_rfc3339(segment->started_at, TimeForm::kOffset);
    body["started_at_local"] = segment->started_at_local;
    body["clock_offset_ms"] = segment->clock_offset_ms;
    body["recovered"] = segment->recovered;
    // Optional values that are absent are left out rather than written as null.
    if (segment->ended_at) body["ended_at"] = format_rfc3339(*segment->ended_at, TimeForm::kOffset);
    if (segment->tracking_id) body["tracking_id"] = *segment->tracking_id;
    if (segment->sha256) body["sha256"] = *segment->sha256;
  }
  if (extra.is_object()) {
    // Extras come last and replace members of the same name: {"recovered": true} overrides the
    // segment's value. An `extra` that is not an object, such as null, adds nothing.
    for (const auto& [name, value] : extra.items()) body[name] = value;
  }
  return body;
}

}  // namespace corvane::standalone
