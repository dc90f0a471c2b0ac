/*
 * Stores a queue of JSON values as lines of a text file and lets the threads of one process share
 * it. The methods of JsonlQueue take the path's mutex through lock() and leave the work to Locked,
 * which relies on that mutex being held. A read goes through read_file_if_exists and parse_jsonl,
 * an append through to_json_line and append_text. A rewrite serialises all entries, quarantines
 * the bad lines and only then replaces the file. The mutex does not reach other processes.
 */
#include "core/base/jsonl_queue.hpp"

#include <cerrno>
#include <map>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"

namespace corvane {
namespace {

// Works on the text of the path, so the file need not exist. If the current folder cannot be
// determined, the path is normalised as it was given.
std::filesystem::path normalised_absolute(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  return absolute.lexically_normal();
}

// Only the last extension is looked at: "a.b.jsonl" becomes "a.b.bad.jsonl".
std::filesystem::path bad_sibling(const std::filesystem::path& path) {
  auto bad = path;
  if (path.extension() == ".jsonl")
    bad.replace_extension(".bad.jsonl");
  else
    bad += ".bad.jsonl";
  return bad;
}

// A folder that already exists is no error for create_directories, so this can run before each
// write.
Status create_parent(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return failf("cannot create folder {}: {}", path.parent_path().string(), ec.message());
  return ok();
}

// Returns 0 or an errno value. A short write continues with the rest, and a write of no bytes
// counts as EIO, so the loop cannot spin without progress.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Appends `text` to a file (created 0600 when missing). With `ensure_line_start`, a line feed is
// written first when the file is not empty and does not end in one.
Status append_text(const std::filesystem::path& path, std::string text, bool ensure_line_start) {
  int fd;
  do {
    // Read-write so that the last byte can be checked with pread.
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failf("cannot open {}: {}", path.string(), errno_text(errno));
  if (ensure_line_start) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      // Starting as a line feed means that a failed pread adds nothing to the text.
      char last = '\n';
      if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text.insert(text.begin(), '\n');
    }
  }
  int err = write_all(fd, text);
  // close can report a late write error, but an earlier error from write_all takes precedence.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return failf("cannot write {}: {}", path.string(), errno_text(err));
  return ok();
}

}  // namespace

std::mutex& file_path_mutex(const std::filesystem::path& path) {
  // Never destroyed: a queue used by a detached thread at exit must still find its mutex.
  // process-wide: one lock per queue file path, shared by every writer of the process
  static auto* registry_mutex = new std::mutex;
  static auto* registry = new std::map<std::string, std::unique_ptr<std::mutex>>;
  const auto key = normalised_absolute(path).string();
  // Guards the map during the lookup only. The returned reference stays valid afterwards, because
  // entries are never erased and each mutex has its own heap block that does not move.
  std::lock_guard guard(*registry_mutex);
  auto& slot = (*registry)[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// These are defined here because the header only forward-declares nlohmann::json, while destroying
// or copying a vector of it needs the complete type.
JsonlContents::JsonlContents() = default;
JsonlContents::~JsonlContents() = default;
JsonlContents::JsonlContents(const JsonlContents&) = default;
JsonlContents::JsonlContents(JsonlContents&&) noexcept = default;
JsonlContents& JsonlContents::operator=(const JsonlContents&) = default;
JsonlContents& JsonlContents::operator=(JsonlContents&&) noexcept = default;

JsonlContents parse_jsonl(std::string_view text, const JsonlAccept& accept) {
  JsonlContents out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Moves on past the line feed. "a\nb" gives "a" and then "b"; a line feed at the very end
    // leaves nothing behind and so no extra line.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_ascii_space(line);
    if (line.empty()) continue;
    auto parsed = codec::parse_json(line);
    bool good = parsed.has_value();
    nlohmann::json value = good ? std::move(*parsed) : nlohmann::json();
    // An empty accept function lets every parsed value through.
    if (good && accept) {
      try {
        // A check that throws, say on a member it expects and does not find, refuses this one line
        // instead of ending the whole read.
        good = accept(value);
      } catch (...) {
        good = false;
      }
    }
    if (good)
      out.entries.push_back(std::move(value));
    else
      out.bad_lines.emplace_back(line);
  }
  return out;
}

Result<std::string> to_json_line(const nlohmann::json& value) {
  try {
    // dump() without an indent writes no line breaks and escapes those inside strings, so a value
    // stays on one line.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return failf("cannot serialise JSON: {}", e.what());
  }
}

// The members are initialised in the order of their declaration; bad_path_ and mutex_ are derived
// from path_, which must therefore stay declared before them.
JsonlQueue::JsonlQueue(const std::filesystem::path& path, JsonlAccept accept)
    : path_(normalised_absolute(path)),
      bad_path_(bad_sibling(path_)),
      accept_(std::move(accept)),
      mutex_(&file_path_mutex(path_)) {}

JsonlQueue::Locked JsonlQueue::lock() const { return Locked(*this); }

// The temporary Locked lives until the end of the full expression, so the mutex is held for the
// whole append.
Status JsonlQueue::append(const nlohmann::json& value) const { return lock().append(value); }

Result<JsonlContents> JsonlQueue::read() const { return lock().read(); }

Status JsonlQueue::rewrite(const std::vector<nlohmann::json>& entries,
                           const std::vector<std::string>& bad_lines) const {
  return lock().rewrite(entries, bad_lines);
}

Status JsonlQueue::update(const std::function<Status(std::vector<nlohmann::json>&)>& change) const {
  // One lock spans the read, the change and the rewrite; otherwise a line appended by another
  // thread in between would be overwritten. The change function runs under this lock too.
  const auto locked = lock();
  auto contents = locked.read();
  if (!contents) return std::unexpected(contents.error());
  if (auto changed = change(contents->entries); !changed) return changed;
  return locked.rewrite(contents->entries, contents->bad_lines);
}

// Waits until the mutex is free. Only a pointer to the queue is kept, so the queue must outlive
// this object.
JsonlQueue::Locked::Locked(const JsonlQueue& queue) : queue_(&queue), lock_(*queue.mutex_) {}

Status JsonlQueue::Locked::append(const nlohmann::json& value) const {
  // Serialising comes first, so a value that cannot be written creates neither folder nor file.
  auto line = to_json_line(value);
  if (!line) return std::unexpected(line.error());
  line->push_back('\n');
  if (auto made = create_parent(queue_->path_); !made) return made;
  return append_text(queue_->path_, std::move(*line), /*ensure_line_start=*/true);
}

Result<JsonlContents> JsonlQueue::Locked::read() const {
  auto text = read_file_if_exists(queue_->path_);
  if (!text) return std::unexpected(text.error());
  // The read worked but there is no file.
  if (!*text) return JsonlContents{};
  return parse_jsonl(**text, queue_->accept_);
}

Status JsonlQueue::Locked::quarantine(const std::vector<std::string>& bad_lines) const {
  if (bad_lines.empty()) return ok();
  std::string text;
  for (const auto& line : bad_lines) text.append(line).push_back('\n');
  if (auto made = create_parent(queue_->bad_path_); !made) return made;
  return append_text(queue_->bad_path_, std::move(text), /*ensure_line_start=*/true);
}

Status JsonlQueue::Locked::rewrite(const std::vector<nlohmann::json>& entries) const { return rewrite(entries, {}); }

Status JsonlQueue::Locked::rewrite(const std::vector<nlohmann::json>& entries,
                                   const std::vector<std::string>& bad_lines) const {
  // Serialise first, so that a value that cannot be written leaves both files alone.
  std::string text;
  for (const auto& entry : entries) {
    auto line = to_json_line(entry);
    if (!line) return std::unexpected(line.error());
    text.append(*line).push_back('\n');
  }
  if (auto moved = quarantine(bad_lines); !moved) return moved;
  if (auto made = create_parent(queue_->path_); !made) return made;
  return write_file_atomic(queue_->path_, text);
}

}  // namespace corvane
