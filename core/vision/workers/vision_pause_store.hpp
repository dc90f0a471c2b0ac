#pragma once
// The detector pauses that outlive a detection worker: "detect-paused.json" in the detection folder,
// a compact JSON array of pause keys ("<camera id>|<detector code>") in the order they were added,
// without repeats. Best effort: a file that is missing, unreadable or not an array of texts reads as
// no pauses, and a failed write leaves the old file and is not reported.
//
// Every read-modify-write goes through the store's one async lock, so pauses added by several
// workers at once and a camera's clearing never overwrite each other. Plain reads take no lock: the
// file is always replaced whole (write_file_atomic).
//
// Threading: the operations are coroutines for any runtime; the file work runs on the blocking pool.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/runtime/rw_lock.hpp"

namespace corvane::vision {

inline constexpr std::string_view kPauseFileName = "detect-paused.json";

// Replaces a file with bytes; write_file_atomic unless a test puts another in.
using PauseFileWriter = std::function<Status(const std::filesystem::path& path, std::string_view bytes)>;

class DetectPauseStore {
 public:
  // `folder` is the detection folder; an empty writer means write_file_atomic.
  explicit DetectPauseStore(std::filesystem::path folder, PauseFileWriter writer = {});
  DetectPauseStore(const DetectPauseStore&) = delete;
  DetectPauseStore& operator=(const DetectPauseStore&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file() const { return folder_ / kPauseFileName; }
  const PauseFileWriter& writer() const { return writer_; }
  // Held around every read-modify-write of the file.
  runtime::RwLock& lock() { return lock_; }

 private:
  std::filesystem::path folder_;
  PauseFileWriter writer_;
  runtime::RwLock lock_;
};

// The keys of a file text: a JSON array of texts, anything else none.
std::vector<std::string> parse_pause_keys(std::string_view text);

// Blocking; the file's keys (none when missing or unusable).
std::vector<std::string> read_detect_pause_store(const DetectPauseStore& store);
// Blocking; writes the keys as a compact JSON array. Failures are dropped.
void write_detect_pause_store(const DetectPauseStore& store, const std::vector<std::string>& keys);

// The stored keys, read afresh.
boost::asio::awaitable<std::vector<std::string>> read_pause_keys(DetectPauseStore& store);

// Adds "<camera id>|<detector code>" unless stored already (then nothing is written). A camera id
// holding "|" is refused (nothing happens): its key could not be told from another camera's.
boost::asio::awaitable<void> add_detect_pause(DetectPauseStore& store, std::string_view camera_id,
                                              std::string_view detector_code);

// The stored keys that begin with "<camera id>|", in file order.
boost::asio::awaitable<std::vector<std::string>> paused_keys_for_camera(DetectPauseStore& store,
                                                                        std::string_view camera_id);

// Drops the keys that begin with "<camera id>|" and writes the rest.
boost::asio::awaitable<void> clear_camera_pauses(DetectPauseStore& store, std::string_view camera_id);

}  // namespace corvane::vision
