/*
 * Delivers queued detection events to the cloud, pictures first and the table row after, so that
 * the row can name the stored objects. Entries are taken from a snapshot of the outbox and handled
 * one after another; each ends in either the sent or the failed list. The outbox itself changes
 * after the loop: sent entries are removed, failed ones marked for a later cycle.
 */
#include "core/vision/cloud_sync/event_upload.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/base/atomic_file.hpp"
#include "core/logging/logging.hpp"
#include "core/net/url.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/vision/cloud_sync/vision_sync.hpp"

namespace corvane::vision {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::vision::event_upload"};

constexpr const char* kEventsTable = "vision_events";
constexpr const char* kEventsConflict = "organization_id,event_id";
constexpr const char* kJpeg = "image/jpeg";

// One path segment of a storage object: percent-encoded, and "." or ".." spelt out so that no
// client folds it into the segment before.
std::string storage_segment(std::string_view text) {
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  return net::percent_encode(text);
}

// Both forms are built from the same three parts. For an event id of ".." the key holds ".." while
// the path holds "%2E%2E".
struct ObjectKey {
  std::string key;   // as the row records it
  std::string path;  // as the request sends it
};

ObjectKey object_key(std::string_view organization_id, std::string_view event_id, std::string_view file) {
  return {fmt::format("vision/{}/{}/{}.jpg", organization_id, event_id, file),
          fmt::format("vision/{}/{}/{}.jpg", storage_segment(organization_id), storage_segment(event_id),
                      storage_segment(file))};
}

enum class Frame { primary, extra };

void warn_unreadable(Frame frame, const std::string& error) {
  if (frame == Frame::primary) {
    kLog.warn("vision 事件关键帧读取失败（跳过该帧）: {}", error);
  } else {
    kLog.warn("vision 事件附加关键帧读取失败（跳过该帧）: {}", error);
  }
}

// The bytes of a keyframe; nothing when it is missing (silently) or cannot be read (warned).
boost::asio::awaitable<std::optional<std::string>> read_keyframe(const fs::path& folder, std::string_view name,
                                                                 Frame frame) {
  // The name comes from the outbox entry; one that keyframe_path does not accept is never opened.
  const std::optional<fs::path> path = keyframe_path(folder, name);
  if (!path) {
    warn_unreadable(frame, fmt::format("not a keyframe file name: {}", name));
    co_return std::nullopt;
  }
  auto bytes = co_await runtime::run_blocking([&] { return read_file_if_exists(*path); });
  if (!bytes) {
    warn_unreadable(frame, bytes.error().text);
    co_return std::nullopt;
  }
  // The result holds an optional of its own: a missing file arrives here as success without a
  // value and is passed on without a warning.
  co_return std::move(*bytes);
}

}  // namespace

boost::asio::awaitable<void> upload_vision_events(records::DetectOutbox& outbox, cloud::RestClient client,
                                                  std::string organization_id) {
  const std::vector<records::DetectOutboxEntry> snapshot = co_await records::detection_outbox_pending(outbox);
  if (snapshot.empty()) co_return;

  std::vector<std::string> sent;
  std::vector<std::string> failed;
  std::optional<std::string> first_error;
  // Keeps the first error for the summary and runs at most once per entry, since a failed picture
  // skips the row.
  const auto fail = [&](const records::DetectOutboxEntry& entry, std::string error) {
    if (!first_error) first_error = std::move(error);
    failed.push_back(entry.entry_id);
  };

  for (const records::DetectOutboxEntry& entry : snapshot) {
    // A copy, so the references added below do not alter the snapshot entry.
    json payload = entry.payload;
    const std::string event_id = records::outbox_event_id(payload);

    std::map<std::string, std::string> keyframes;  // role -> object key
    for (const records::ExtraKeyframe& extra : entry.extra_keyframes) {
      // Extras go up before the main picture. If that one then fails, they are uploaded again when
      // the entry is retried.
      auto bytes = co_await read_keyframe(outbox.folder(), extra.file, Frame::extra);
      if (!bytes) continue;
      const ObjectKey key = object_key(organization_id, event_id, extra.role);
      // A refused extra only leaves its role out.
      if (co_await cloud::storage_upload(client, key.path, kJpeg, std::move(*bytes))) keyframes[extra.role] = key.key;
    }
    // Indexing a JSON array or text by name would throw, hence the object test. A missing `detail`
    // is created as null and turned into an object; one of another type is left alone, and the
    // extra keys do not reach the row.
    if (!keyframes.empty() && payload.is_object()) {
      json& detail = payload["detail"];
      if (detail.is_null()) detail = json::object();
      if (detail.is_object()) detail["keyframes"] = keyframes;
    }

    if (entry.keyframe_file) {
      auto bytes = co_await read_keyframe(outbox.folder(), *entry.keyframe_file, Frame::primary);
      // A picture that is missing or unreadable does not hold the event back: the row goes out
      // without a new `keyframe_ref`. A failed upload does hold it back.
      if (bytes) {
        const ObjectKey key = object_key(organization_id, event_id, "keyframe");
        const Status uploaded = co_await cloud::storage_upload(client, key.path, kJpeg, std::move(*bytes));
        if (!uploaded) {
          // Without its picture the row waits for the next cycle.
          fail(entry, uploaded.error().text);
          continue;
        }
        if (payload.is_object()) payload["keyframe_ref"] = key.key;
      }
    }

    auto row = co_await cloud::postgrest_upsert(client, kEventsTable, kEventsConflict, std::move(payload));
    if (row) {
      sent.push_back(entry.entry_id);
    } else {
      fail(entry, row.error().text);
    }
  }

  if (!sent.empty()) co_await records::remove_delivered_outbox_entries(outbox, sent);
  if (!failed.empty()) {
    // Counted before the list is moved into the call below; afterwards its size could not be
    // relied on for the log line.
    const std::size_t failures = failed.size();
    co_await records::mark_delayed_outbox_entries(outbox, std::move(failed));
    kLog.warn("vision 事件上行：{} 条成功、{} 条待补传（首个错误：{}）", sent.size(), failures,
              first_error.value_or(""));
  }
}

}  // namespace corvane::vision
