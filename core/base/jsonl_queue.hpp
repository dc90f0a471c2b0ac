#pragma once
// JSON-lines queue files: one compact JSON value per line, each line ended by a line feed, oldest first.
//
// Reading: the file is split at line feeds (a last piece without one is a line too); one carriage
// return at the end of a line is dropped, then leading and trailing white space; empty lines are
// skipped. A line that does not parse as one JSON value (or that the queue's `accept` check
// refuses) is a bad line: read() returns it, trimmed, next to the good entries, in file order, and
// leaves the file alone. A missing file reads as an empty queue.
//
// Rewriting with bad lines (rewrite(entries, bad_lines), update()): the bad lines are first appended,
// one per line, to the quarantine sibling `<name>.bad.jsonl` ("jobs.jsonl" -> "jobs.bad.jsonl";
// a name without the ".jsonl" extension gets ".bad.jsonl" appended: "jobs" -> "jobs.bad.jsonl"),
// then the good entries replace the queue through write_file_atomic. If the quarantine append
// fails, the queue file is not touched (so no line is lost) and the error is returned; callers that
// want to go on regardless call Locked::quarantine() and Locked::rewrite(entries) themselves. If the
// queue write fails after a successful quarantine, the bad lines stay in the queue too and are
// quarantined again at the next rewrite (a duplicate, never a loss). The quarantine file only grows.
//
// Locking: every queue path has one process-wide mutex (file_path_mutex). append(), read(),
// rewrite() and update() each hold it for their own duration; lock() holds it for a whole
// read-modify-write done through the returned Locked object. The lock is a plain blocking mutex:
// run these calls on the blocking pool, never hold a Locked across a co_await, and while holding a
// Locked do not call the methods of any JsonlQueue on the same path (that deadlocks; use the
// Locked's methods).
//
// Files are created with mode 0600; missing parent folders are created by append and rewrite.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/result.hpp"

namespace corvane {

// The process-wide mutex for a file path. Paths are keyed by their absolute, lexically normalised
// form ("a/../q.jsonl" and "/cwd/q.jsonl" share a mutex; symlinks are not resolved). Mutexes live
// until the process ends.
std::mutex& file_path_mutex(const std::filesystem::path& path);

// What a read found: good entries and bad (unreadable) lines, each in file order.
struct JsonlContents {
  std::vector<nlohmann::json> entries;
  std::vector<std::string> bad_lines;

  JsonlContents();
  ~JsonlContents();
  JsonlContents(const JsonlContents&);
  JsonlContents(JsonlContents&&) noexcept;
  JsonlContents& operator=(const JsonlContents&);
  JsonlContents& operator=(JsonlContents&&) noexcept;
};

// Decides whether a line that parsed as JSON is a good entry; refused lines count as bad lines.
using JsonlAccept = std::function<bool(const nlohmann::json&)>;

// Splits a JSON-lines text as described above (no file, no lock).
JsonlContents parse_jsonl(std::string_view text, const JsonlAccept& accept = {});

// One compact JSON line (no line feed). Fails for values that cannot be serialised (strings that
// are not UTF-8): "cannot serialise JSON: <reason>".
Result<std::string> to_json_line(const nlohmann::json& value);

class JsonlQueue {
 public:
  class Locked;

  // `path` is made absolute (against the current folder) and normalised at construction.
  explicit JsonlQueue(const std::filesystem::path& path, JsonlAccept accept = {});

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& bad_path() const { return bad_path_; }

  // Takes the path's lock until the returned object goes away.
  Locked lock() const;

  // Appends one value as one line. If the file's last line lacks its line feed (a torn write),
  // a line feed is written first so that the new line stays readable.
  Status append(const nlohmann::json& value) const;
  Result<JsonlContents> read() const;
  // Replaces the queue with `entries` after quarantining `bad_lines` (see above).
  Status rewrite(const std::vector<nlohmann::json>& entries, const std::vector<std::string>& bad_lines = {}) const;
  // Read-modify-write under the lock: reads the queue, lets `change` edit the good entries, then
  // quarantines the bad lines and rewrites the queue. An error from `change` is returned as it is
  // and nothing is written.
  Status update(const std::function<Status(std::vector<nlohmann::json>&)>& change) const;

 private:
  std::filesystem::path path_;
  std::filesystem::path bad_path_;
  JsonlAccept accept_;
  std::mutex* mutex_;
};

// The queue's operations while its lock is held.
class JsonlQueue::Locked {
 public:
  Status append(const nlohmann::json& value) const;
  Result<JsonlContents> read() const;
  // Appends the lines to the quarantine file (nothing to do for no lines).
  Status quarantine(const std::vector<std::string>& bad_lines) const;
  // Replaces the queue file with `entries` (an empty list gives an empty file).
  Status rewrite(const std::vector<nlohmann::json>& entries) const;
  // Serialises `entries`, then quarantine(bad_lines), then, only if both worked, replaces the queue.
  Status rewrite(const std::vector<nlohmann::json>& entries, const std::vector<std::string>& bad_lines) const;

 private:
  friend class JsonlQueue;
  explicit Locked(const JsonlQueue& queue);
  const JsonlQueue* queue_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace corvane
