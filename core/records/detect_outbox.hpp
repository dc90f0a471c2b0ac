#pragma once
// The detection runtime's outbox: events waiting for the cloud, one DetectOutboxEntry per line of
// `outbox.jsonl` in the `vision-detect` folder, their keyframes as JPEG files next to it.
//
// The in-memory list is the authority while the hub runs; it sits behind one async lock, and every
// change made under that lock is followed, still under it, by a rewrite of the whole file. The file
// is read once, at start. Keyframes are written before the lock is taken; those of delivered and
// shed entries are deleted once a file without their entries is in place, off the lock
// (KeyframeCleanup).
//
// Keyframe names carry the entry's UUID, so equal event ids never share images, and only the bytes
// [A-Za-z0-9_-] of the event id and role reach a name: ids come from payloads that carry cloud ids.
// Names read back from an entry are used only when they are plain "kf-" names in the folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"
#include "core/runtime/rw_lock.hpp"

namespace corvane::records {

inline constexpr std::string_view kDetectFolderName = "vision-detect";
inline constexpr std::string_view kDetectClipsFolderName = "clips";
inline constexpr std::string_view kDetectOutboxFileName = "outbox.jsonl";
// More entries than this and the oldest non-"P1" one (else the oldest) is shed.
inline constexpr std::size_t kDetectOutboxCap = 5000;

struct ExtraKeyframe {
  std::string role;
  std::string file;  // name in the outbox folder

  bool operator==(const ExtraKeyframe&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<ExtraKeyframe>);

struct DetectOutboxEntry {
  std::string entry_id;                      // event id, "-", UUID v4
  nlohmann::json payload;                    // the event as the cloud receives it
  std::optional<std::string> keyframe_file;  // name in the outbox folder; null when none
  std::vector<ExtraKeyframe> extra_keyframes;
  std::string enqueued_at;     // RFC 3339 UTC with "+00:00"
  std::uint32_t attempts = 0;  // delivery passes that left it delayed

  bool operator==(const DetectOutboxEntry&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<DetectOutboxEntry>);

// One extra keyframe handed to append_event_outbox.
struct KeyframeImage {
  std::string role;
  std::string jpeg;
};

// ---- Pure helpers ----

// The payload's text `event_id` (an empty text stays empty), else "unknown".
std::string outbox_event_id(const nlohmann::json& payload);
// Whether the payload's `severity` is the text "P1".
bool outbox_entry_is_p1(const DetectOutboxEntry& entry);
// Every byte outside [A-Za-z0-9_-] becomes "_".
std::string keyframe_name_part(std::string_view text);
// "kf-{id}-{uuid}.jpg" and "kf-{id}-{uuid}-{role}.jpg", id and role through keyframe_name_part.
std::string main_keyframe_name(std::string_view event_id, std::string_view uuid);
std::string extra_keyframe_name(std::string_view event_id, std::string_view uuid, std::string_view role);
// A name an entry may use: begins "kf-", holds no "/" and no NUL byte.
bool is_plain_keyframe_name(std::string_view name);

// The entries of an outbox text, in order: lines split at "\n", one "\r" before it dropped; lines
// that do not read as an entry (blank lines included) are skipped.
std::vector<DetectOutboxEntry> parse_detect_outbox(std::string_view text);
// Every entry as one compact line ended by "\n".
std::string detect_outbox_text(const std::vector<DetectOutboxEntry>& entries);

// ---- Files ----

// Replaces a file with bytes; write_file_atomic unless a test puts another in.
using OutboxFileWriter = std::function<Status(const std::filesystem::path& path, std::string_view bytes)>;

// `config_folder` / "vision-detect".
std::filesystem::path detect_folder(const std::filesystem::path& config_folder);

// Reads `folder`/outbox.jsonl. A missing file is an empty outbox. A file that exists but cannot be
// read is renamed to "outbox.jsonl.unreadable-<UTC time>" (with a warning) so that the next rewrite
// cannot erase it, and the outbox starts empty.
std::vector<DetectOutboxEntry> load_detect_outbox(const std::filesystem::path& folder,
                                                  const Clock& clock = system_clock());

// Writes every entry to `folder`/outbox.jsonl; true when the file was replaced. Failures are not
// reported: the old file stays and the next change tries again. Callers hold the outbox lock. An
// empty writer means write_file_atomic. `removal_only`: the entries are those of the file less
// delivered ones, so a power cut that undoes the write only brings delivered entries back: the
// rename is not synced (the caller syncs the folder before relying on it), nor is an empty file.
bool rewrite_event_outbox(const std::filesystem::path& folder, const std::vector<DetectOutboxEntry>& entries,
                          const OutboxFileWriter& writer = {}, bool removal_only = false);

// Deletes the keyframe files ("kf-*.jpg", regular files) of `folder` that no entry names: images of
// an append that failed or never finished (a worker stopped, the hub ended between the image and
// the entry). With `written_before`, only files last written before it go, so the images of an
// append in flight (written before its entry is pushed) stay. Returns how many were deleted.
// Blocking.
std::size_t remove_orphan_keyframes(const std::filesystem::path& folder, const std::vector<DetectOutboxEntry>& entries,
                                    std::optional<WallTime> written_before = std::nullopt);

// The bytes of a keyframe named by an entry; refuses names that are not plain keyframe names.
Result<std::string> read_outbox_keyframe_for_tests(const std::filesystem::path& folder, std::string_view name);

// ---- The outbox ----

// Deletes the keyframes of delivered entries on one blocking-pool job at a time, so that neither an
// upload pass nor an append waits for them: deleting a file can wait for the device (one discard per
// file where the file system is mounted with online discard). Names are handed over (hold) when their
// entries leave the list and deleted only once a rewrite without those entries has succeeded
// (file_saved): a crash or a failed rewrite never leaves the file naming an entry whose keyframes are
// gone, so the next delivery of it is the same request again. What a crash leaves undeleted, no entry
// names: the next start removes it. Threading: hold and file_saved under the outbox's write lock,
// wait_idle from any thread but a runtime thread.
class KeyframeCleanup {
 public:
  explicit KeyframeCleanup(std::filesystem::path folder);
  // Waits for the deletions handed over; held names stay on disk (the file still names them).
  ~KeyframeCleanup();
  KeyframeCleanup(const KeyframeCleanup&) = delete;
  KeyframeCleanup& operator=(const KeyframeCleanup&) = delete;

  void hold(std::vector<std::string> names);
  void file_saved();
  // Blocks until every name handed over by file_saved is deleted.
  void wait_idle() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::vector<std::string> held_;
};

class DetectOutbox {
 public:
  // Creates `folder` (0700) and its `clips` folder when missing (failures ignored), then loads the
  // outbox and deletes the keyframe files no entry names (remove_orphan_keyframes). The hub passes
  // detect_folder(config_dir()).
  explicit DetectOutbox(std::filesystem::path folder, std::shared_ptr<const Clock> clock = system_clock_ptr());
  DetectOutbox(const DetectOutbox&) = delete;
  DetectOutbox& operator=(const DetectOutbox&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const Clock& clock() const { return *clock_; }
  // Keyframes and the outbox file are written through this (tests make it fail).
  void set_file_writer_for_tests(OutboxFileWriter writer) { writer_ = std::move(writer); }
  const OutboxFileWriter& file_writer() const { return writer_; }

  // The list; change it only under write access and rewrite the file before letting go.
  runtime::RwValue<std::vector<DetectOutboxEntry>>& entries() { return entries_; }
  KeyframeCleanup& keyframe_cleanup() { return cleanup_; }
  // Blocks until the keyframes of the entries delivered so far are deleted (see KeyframeCleanup).
  void wait_for_keyframe_cleanup() const { cleanup_.wait_idle(); }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<const Clock> clock_;
  OutboxFileWriter writer_;
  KeyframeCleanup cleanup_;
  runtime::RwValue<std::vector<DetectOutboxEntry>> entries_;
};

// Queues one event: writes its keyframes, then appends the entry, sheds past the cap and rewrites
// the file under the lock. Errors (nothing queued): "关键帧落盘失败: {}", "附加关键帧落盘失败: {}";
// images written before an error are deleted again. A failed rewrite does not fail the append.
boost::asio::awaitable<Status> append_event_outbox(DetectOutbox& outbox, nlohmann::json payload,
                                                   std::optional<std::string> keyframe,
                                                   std::vector<KeyframeImage> extra_keyframes);

// A copy of the pending entries, taken under the lock.
boost::asio::awaitable<std::vector<DetectOutboxEntry>> detection_outbox_pending(DetectOutbox& outbox);

// Delivered: the named entries leave the list (the others keep their order) and the file is
// rewritten; their keyframe files are deleted after that rewrite (or a later one) succeeded, in the
// background (DetectOutbox::wait_for_keyframe_cleanup waits for them).
boost::asio::awaitable<void> remove_delivered_outbox_entries(DetectOutbox& outbox, std::vector<std::string> entry_ids);

// Delayed: each named entry's `attempts` goes up by one (stopping at the largest u32) and an object
// payload gets `delayed` true; then the file is rewritten.
boost::asio::awaitable<void> mark_delayed_outbox_entries(DetectOutbox& outbox, std::vector<std::string> entry_ids);

}  // namespace corvane::records
