/*
 * Keeps detection events and their keyframe images on disk until they are delivered. The list
 * lives in memory and is rewritten whole, one JSON line per entry, after each change. Appending
 * writes the images first and then the entry that names them; removal goes the other way, so
 * images are deleted only after a rewrite no longer names them. KeyframeCleanup carries that
 * second order: names are held, released by a successful save and deleted on the blocking pool.
 * Changes take the list's write lock and do their disk work on the pool. Construction loads the
 * file and clears images no entry names.
 */
#include "core/records/detect_outbox.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/instant.hpp"
#include "core/base/random.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::records {
namespace fs = std::filesystem;

const logging::Logger kLog{"corvane_core::records::detect_outbox"};

const codec::RecordInfo& describe(codec::Tag<ExtraKeyframe>) {
  static const codec::RecordInfo info = codec::record<ExtraKeyframe>("ExtraKeyframe")
                                            .field("role", &ExtraKeyframe::role)
                                            .field("file", &ExtraKeyframe::file);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<DetectOutboxEntry>) {
  static const codec::RecordInfo info =
      codec::record<DetectOutboxEntry>("OutboxEntry")
          .field("entry_id", &DetectOutboxEntry::entry_id)
          .field("payload", &DetectOutboxEntry::payload)
          .field("keyframe_file", &DetectOutboxEntry::keyframe_file)  // null when none
          .field("extra_keyframes", &DetectOutboxEntry::extra_keyframes, codec::kDefault)
          .field("enqueued_at", &DetectOutboxEntry::enqueued_at)
          .field("attempts", &DetectOutboxEntry::attempts);
  return info;
}

namespace {

Status write_with(const OutboxFileWriter& writer, const fs::path& path, std::string_view bytes,
                  const AtomicWriteOptions& options = {}) {
  // An injected writer replaces the atomic write entirely and does not see the sync options.
  return writer ? writer(path, bytes) : write_file_atomic(path, bytes, options);
}

void delete_keyframe(const fs::path& folder, std::string_view name) {
  // Names can come from the stored file, so they are checked before being joined to the folder;
  // any other name is left alone.
  if (!is_plain_keyframe_name(name)) return;
  std::error_code ignored;
  fs::remove(folder / std::string(name), ignored);
}

void delete_keyframes(const fs::path& folder, const DetectOutboxEntry& entry) {
  if (entry.keyframe_file) delete_keyframe(folder, *entry.keyframe_file);
  for (const auto& extra : entry.extra_keyframes) delete_keyframe(folder, extra.file);
}

// The keyframe files an entry names, moved out of it.
std::vector<std::string> take_keyframe_names(DetectOutboxEntry& entry) {
  std::vector<std::string> names;
  // Moving the string out leaves the optional engaged, so the entry must be one that is about to
  // be dropped.
  if (entry.keyframe_file) names.push_back(std::move(*entry.keyframe_file));
  for (auto& extra : entry.extra_keyframes) names.push_back(std::move(extra.file));
  return names;
}

// Sheds entries past the cap: the oldest non-"P1" one, else the oldest. Their images go once the
// file no longer names them.
void shed_past_cap(std::vector<DetectOutboxEntry>& list, KeyframeCleanup& cleanup) {
  // The list runs oldest first, so the first match is the oldest. The new entry is already in it:
  // if everything before it is "P1" and it is not, the new entry is the one shed.
  while (list.size() > kDetectOutboxCap) {
    auto victim = std::find_if(list.begin(), list.end(), [](const auto& e) { return !outbox_entry_is_p1(e); });
    if (victim == list.end()) victim = list.begin();
    // The entry is moved out before the erase because its id and image names are still needed
    // afterwards.
    DetectOutboxEntry gone = std::move(*victim);
    list.erase(victim);
    cleanup.hold(take_keyframe_names(gone));
    kLog.warn("vision detect: outbox 超上限，丢弃最旧非 P1 事件 {}（断网积压保级）", gone.entry_id);
  }
}

}  // namespace

std::string outbox_event_id(const nlohmann::json& payload) {
  if (payload.is_object()) {
    const auto it = payload.find("event_id");
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return "unknown";
}

bool outbox_entry_is_p1(const DetectOutboxEntry& entry) {
  if (!entry.payload.is_object()) return false;
  const auto it = entry.payload.find("severity");
  return it != entry.payload.end() && it->is_string() && it->get_ref<const std::string&>() == "P1";
}

std::string keyframe_name_part(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Works byte by byte: "cam/1" becomes "cam_1", and a two-byte UTF-8 letter becomes two
    // underscores. Different texts can therefore map to the same part; the uuid in the file name
    // keeps events apart.
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

std::string main_keyframe_name(std::string_view event_id, std::string_view uuid) {
  return fmt::format("kf-{}-{}.jpg", keyframe_name_part(event_id), keyframe_name_part(uuid));
}

std::string extra_keyframe_name(std::string_view event_id, std::string_view uuid, std::string_view role) {
  return fmt::format("kf-{}-{}-{}.jpg", keyframe_name_part(event_id), keyframe_name_part(uuid),
                     keyframe_name_part(role));
}

bool is_plain_keyframe_name(std::string_view name) {
  // The prefix rules out "." and "..", the slash check keeps the name inside the folder, and a NUL
  // would cut the path short in C calls.
  return name.starts_with("kf-") && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::vector<DetectOutboxEntry> parse_detect_outbox(std::string_view text) {
  std::vector<DetectOutboxEntry> entries;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a newline nl is npos and substr takes the rest, so an unterminated last line is
    // still tried.
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // A line that does not parse is skipped on its own; the entries around it are kept.
    if (auto entry = codec::read_json<DetectOutboxEntry>(line)) entries.push_back(std::move(*entry));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return entries;
}

std::string detect_outbox_text(const std::vector<DetectOutboxEntry>& entries) {
  std::string text;
  // An empty list gives an empty text, which rewrite_event_outbox relies on when it chooses what
  // to sync.
  for (const auto& entry : entries) {
    text += codec::write_json(entry);
    text += '\n';
  }
  return text;
}

fs::path detect_folder(const fs::path& config_folder) { return config_folder / std::string(kDetectFolderName); }

std::vector<DetectOutboxEntry> load_detect_outbox(const fs::path& folder, const Clock& clock) {
  const fs::path path = folder / std::string(kDetectOutboxFileName);
  auto text = read_file_if_exists(path);
  // A missing file is not an error: it arrives as an empty optional and starts an empty outbox.
  // Only a failed read goes on to the rename below.
  if (text) return *text ? parse_detect_outbox(**text) : std::vector<DetectOutboxEntry>{};
  // Keep what cannot be read out of the way of the next rewrite.
  const std::string stem = std::string(kDetectOutboxFileName) + ".unreadable-" + format_compact_utc(clock.wall_now());
  const fs::path aside = first_free_path(folder, stem);
  const int renamed = ::rename(path.c_str(), aside.c_str());
  // errno is saved at once because the logging and string work below may overwrite it.
  const int err = errno;
  if (renamed == 0) {
    kLog.warn("vision detect: outbox 无法读取（{}），已另存为 {}，从空 outbox 开始", text.error().text, aside.string());
  } else {
    kLog.warn("vision detect: outbox 无法读取（{}），另存失败：{}", text.error().text, errno_text(err));
  }
  return {};
}

bool rewrite_event_outbox(const fs::path& folder, const std::vector<DetectOutboxEntry>& entries,
                          const OutboxFileWriter& writer, bool removal_only) {
  // A failure leaves the old file; the next change writes the list again.
  const std::string text = detect_outbox_text(entries);
  AtomicWriteOptions options;
  // Additions and marks sync both file and folder. A removal that leaves entries syncs the file
  // only, so the renamed file cannot turn up with lost contents; one that empties the list syncs
  // neither, as there are no contents to lose.
  options.sync_folder = !removal_only;
  options.sync_file = !removal_only || !text.empty();
  return static_cast<bool>(write_with(writer, folder / std::string(kDetectOutboxFileName), text, options));
}

std::size_t remove_orphan_keyframes(const fs::path& folder, const std::vector<DetectOutboxEntry>& entries,
                                    std::optional<WallTime> written_before) {
  std::set<std::string, std::less<>> named;
  for (const DetectOutboxEntry& entry : entries) {
    if (entry.keyframe_file) named.insert(*entry.keyframe_file);
    for (const auto& extra : entry.extra_keyframes) named.insert(extra.file);
  }
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Both the prefix and the suffix must match, so the outbox file and other files in the folder
    // are never candidates.
    if (!is_plain_keyframe_name(name) || !name.ends_with(".jpg") || named.contains(name)) continue;
    struct stat st{};
    // lstat does not follow links, so a symlink with a keyframe name is skipped along with
    // folders.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const WallTime written{std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
    // Images are written before their entry joins the list, so a caller running beside appends
    // needs this limit to spare files that are not named yet. Without a limit, every unnamed image
    // goes.
    if (written_before && written >= *written_before) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  if (removed > 0) kLog.info("vision detect: 清理无事件引用的关键帧 {} 个", removed);
  return removed;
}

Result<std::string> read_outbox_keyframe_for_tests(const fs::path& folder, std::string_view name) {
  if (!is_plain_keyframe_name(name)) return failf("not a keyframe file name: {}", name);
  return read_file_bytes(folder / std::string(name));
}

// Lives behind a shared_ptr so that a posted job keeps it alive through its own copy.
struct KeyframeCleanup::Shared {
  fs::path folder;
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::vector<std::string> queued;  // guarded by mutex
  bool running = false;             // a job owns `queued`; guarded by mutex

  // Deletes what is queued until nothing is.
  void drain() {
    std::unique_lock lock(mutex);
    // The lock is dropped during disk work so that file_saved need not wait for it, and names may
    // be queued meanwhile; hence the second look.
    while (!queued.empty()) {
      const std::vector<std::string> names = std::exchange(queued, {});
      lock.unlock();
      // The removal's rename first: a power cut must not bring back entries without their images.
      (void)sync_folder(folder);
      for (const std::string& name : names) delete_keyframe(folder, name);
      lock.lock();
    }
    // Cleared under the same lock that saw the queue empty. Otherwise file_saved could queue
    // names, see a running job and leave them with nobody to delete them.
    running = false;
    idle.notify_all();
  }
};

KeyframeCleanup::KeyframeCleanup(fs::path folder) : shared_(std::make_shared<Shared>()) {
  shared_->folder = std::move(folder);
}

// Waits for a running job. Names still held are not deleted, since no successful save has released
// them and the file on disk may still name those images.
KeyframeCleanup::~KeyframeCleanup() { wait_idle(); }

void KeyframeCleanup::hold(std::vector<std::string> names) {
  // held_ is not covered by the shared mutex; the callers here reach hold and file_saved while
  // holding the outbox's write lock.
  held_.insert(held_.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
}

// Call only after a successful rewrite. It also releases names held since earlier failed saves,
// because each rewrite writes the whole list.
void KeyframeCleanup::file_saved() {
  if (held_.empty()) return;
  {
    // The scope ends before the job is posted, because the fallback below runs drain on this
    // thread and drain locks the same mutex.
    std::lock_guard lock(shared_->mutex);
    shared_->queued.insert(shared_->queued.end(), std::make_move_iterator(held_.begin()),
                           std::make_move_iterator(held_.end()));
    held_.clear();
    if (shared_->running) return;  // the running job takes them too
    shared_->running = true;
  }
  try {
    runtime::blocking_pool().post([shared = shared_] { shared->drain(); });
  } catch (const std::system_error&) {
    shared_->drain();  // no pool thread can be started: delete them here
  }
}

void KeyframeCleanup::wait_idle() const {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return !shared_->running; });
}

DetectOutbox::DetectOutbox(fs::path folder, std::shared_ptr<const Clock> clock)
    : folder_(std::move(folder)), clock_(std::move(clock)), cleanup_(folder_) {
  std::error_code ignored;
  // Parents get default permissions, while the outbox and clips folders are created with 0700. An
  // existing folder makes mkdir fail harmlessly and keeps its mode.
  if (folder_.has_parent_path()) fs::create_directories(folder_.parent_path(), ignored);
  ::mkdir(folder_.c_str(), 0700);
  ::mkdir((folder_ / std::string(kDetectClipsFolderName)).c_str(), 0700);
  // A constructor cannot co_await, so the lock is taken blocking; it is held through both the load
  // and the orphan removal.
  auto list = entries_.write_blocking();
  *list = load_detect_outbox(folder_, *clock_);
  // Nothing is appended yet: every image no entry names is left from an earlier run.
  remove_orphan_keyframes(folder_, *list);
}

namespace {

// The rewrite every change ends with; once it succeeded, the keyframes of entries delivered before
// it may go. A removal need not wait for the disk (a power cut brings back entries that were
// delivered: the next pass sends the same requests again); the cleanup syncs the folder before it
// deletes their images.
enum class Change { kAddsOrMarks, kRemovesOnly };

void save_outbox(DetectOutbox& outbox, const std::vector<DetectOutboxEntry>& list, Change change) {
  // When the rewrite fails, the old file may still name the held images, so they stay held until a
  // later save succeeds.
  if (rewrite_event_outbox(outbox.folder(), list, outbox.file_writer(), change == Change::kRemovesOnly)) {
    outbox.keyframe_cleanup().file_saved();
  }
}

}  // namespace

boost::asio::awaitable<Status> append_event_outbox(DetectOutbox& outbox, nlohmann::json payload,
                                                   std::optional<std::string> keyframe,
                                                   std::vector<KeyframeImage> extra_keyframes) {
  // Taken before the payload is moved into the entry further down.
  const std::string event_id = outbox_event_id(payload);
  const std::string uuid = uuid_v4();
  DetectOutboxEntry entry;
  // One uuid ties the entry to its images: event "e1" gives "e1-<uuid>" and "kf-e1-<uuid>.jpg".
  // The same event appended twice therefore gets two entries with separate files.
  entry.entry_id = event_id + "-" + uuid;

  auto write_images = [&]() -> Status {
    const OutboxFileWriter& writer = outbox.file_writer();
    if (keyframe) {
      std::string name = main_keyframe_name(event_id, uuid);
      if (auto st = write_with(writer, outbox.folder() / name, *keyframe); !st) {
        return failf("关键帧落盘失败: {}", st.error().text);
      }
      // Recorded only after the write succeeded, so on failure the entry lists exactly the images
      // that need deleting.
      entry.keyframe_file = std::move(name);
    }
    for (const auto& extra : extra_keyframes) {
      std::string name = extra_keyframe_name(event_id, uuid, extra.role);
      if (auto st = write_with(writer, outbox.folder() / name, extra.jpeg); !st) {
        return failf("附加关键帧落盘失败: {}", st.error().text);
      }
      entry.extra_keyframes.push_back(ExtraKeyframe{extra.role, std::move(name)});
    }
    return ok();
  };
  // Images are written before the list lock is taken, so slow writes do not hold up readers or
  // other changes. The lambda captures by reference, which works because the coroutine waits for
  // it here.
  if (auto st = co_await runtime::run_blocking(write_images); !st) {
    // No entry will name them: the images already written go again.
    co_await runtime::run_blocking([&] { delete_keyframes(outbox.folder(), entry); });
    co_return st;
  }

  entry.payload = std::move(payload);
  entry.enqueued_at = format_rfc3339(outbox.clock().wall_now(), TimeForm::kOffset);
  entry.attempts = 0;

  // Held until the save is done, so rewrites reach the disk in the same order as the changes in
  // memory.
  auto list = co_await outbox.entries().write();
  auto push_and_save = [&] {
    list->push_back(std::move(entry));
    shed_past_cap(*list, outbox.keyframe_cleanup());
    save_outbox(outbox, *list, Change::kAddsOrMarks);
  };
  co_await runtime::run_blocking(push_and_save);
  // Success covers the images and the list in memory; a failed rewrite is not reported here, and
  // the next change writes the entry out.
  co_return ok();
}

boost::asio::awaitable<std::vector<DetectOutboxEntry>> detection_outbox_pending(DetectOutbox& outbox) {
  auto list = co_await outbox.entries().read();
  // Returns a copy, so the caller can work through it without holding the lock. The list may
  // change meanwhile, which is why later calls refer to entries by id.
  co_return *list;
}

boost::asio::awaitable<void> remove_delivered_outbox_entries(DetectOutbox& outbox, std::vector<std::string> entry_ids) {
  // Ids no longer in the list, for instance of entries shed meanwhile, simply match nothing.
  const std::set<std::string, std::less<>> delivered(entry_ids.begin(), entry_ids.end());
  auto list = co_await outbox.entries().write();
  auto remove_and_save = [&] {
    // Survivors keep their order, which shed_past_cap needs to find the oldest.
    std::vector<DetectOutboxEntry> kept;
    kept.reserve(list->size());
    for (auto& entry : *list) {
      if (delivered.contains(entry.entry_id)) {
        // The images go only once the file no longer names their entries.
        outbox.keyframe_cleanup().hold(take_keyframe_names(entry));
      } else {
        kept.push_back(std::move(entry));
      }
    }
    *list = std::move(kept);
    save_outbox(outbox, *list, Change::kRemovesOnly);
  };
  co_await runtime::run_blocking(remove_and_save);
}

boost::asio::awaitable<void> mark_delayed_outbox_entries(DetectOutbox& outbox, std::vector<std::string> entry_ids) {
  const std::set<std::string, std::less<>> delayed(entry_ids.begin(), entry_ids.end());
  auto list = co_await outbox.entries().write();
  auto mark_and_save = [&] {
    for (auto& entry : *list) {
      if (!delayed.contains(entry.entry_id)) continue;
      // Stops at the maximum instead of wrapping to 0.
      if (entry.attempts < std::numeric_limits<std::uint32_t>::max()) ++entry.attempts;
      // Indexing any other JSON type, such as an array or a string, with a key would throw; such
      // an entry only has its attempt counted.
      if (entry.payload.is_object()) entry.payload["delayed"] = true;
    }
    save_outbox(outbox, *list, Change::kAddsOrMarks);
  };
  co_await runtime::run_blocking(mark_and_save);
}

}  // namespace corvane::records
