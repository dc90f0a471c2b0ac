#pragma once
// Private temporary folders of this process for files that children or spoolers read and the hub
// writes, or children write and the hub reads back (frame grabs, documents to print): each made with
// mkdtemp (mode 0700) under $TMPDIR, else /tmp, on first use, made again when someone removed it or
// it is no longer ours, and removed with its content when the process ends normally, or earlier
// through remove_process_temp_folders() (the program ends with _exit, which runs no destructors).
// Names inside need not be secret, but files are still created exclusively.
//
// A folder is named "<prefix><pid>-<start>-XXXXXX" after its owner (its pid and start time) and
// locked (flock) by it for its life, so that a run after a crash or kill -9 removes what the
// earlier one left behind: a folder of its prefix and account whose owner is gone and which
// nobody holds. Folders of other accounts, of a live owner or of another name form stay.
//
// Threading: any thread; each folder's path is guarded by a mutex.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"

namespace corvane::platform {

// One such folder, named `prefix` and six random characters. Keep it as a function-local static.
class ProcessTempFolder {
 public:
  explicit ProcessTempFolder(std::string prefix);
  ~ProcessTempFolder();  // removes the folder and its content
  ProcessTempFolder(const ProcessTempFolder&) = delete;
  ProcessTempFolder& operator=(const ProcessTempFolder&) = delete;

  // The folder; fails with the system's text when it cannot be made.
  Result<std::filesystem::path> get();
  // Removes the folder and its content now; the next get() makes a fresh one.
  void remove();

 private:
  std::mutex mutex_;
  const std::string prefix_;
  std::optional<std::filesystem::path> path_;
  UniqueFd lock_;       // the folder, flock'ed while it is ours
  bool swept_ = false;  // the abandoned folders of the prefix were looked for
};

// Removes every process folder made so far, with its content.
void remove_process_temp_folders();

// Removes, with their content, the folders named `prefix` under $TMPDIR (else /tmp) that an
// earlier process of this account left behind (see above); the first get() of a folder does it
// for its prefix.
void remove_abandoned_temp_folders(std::string_view prefix);
// The same for the general folder's prefix, at the program's start, so that no copy of a secret an
// earlier run left waits for this run's first child.
void remove_abandoned_private_temp_folders();

// The general folder ("corvane-<pid>-<start>-XXXXXX"); fails with the system's text when it cannot be made.
Result<std::filesystem::path> private_temp_dir();

// Creates `name` (a plain file name, sanitised by the caller) in the private folder exclusively
// (mode 0600) and returns its path; fails when the folder cannot be made or the name exists.
Result<std::filesystem::path> create_private_temp_file_for_tests(std::string_view name);

// Makes a fresh folder (mode 0700, named "sub-" and six random characters) inside the private
// folder, for one child that writes files of its own naming; the caller removes it when done.
Result<std::filesystem::path> make_private_temp_subdir();

// Creates a file named `prefix`, six random characters and `suffix` (plain parts, sanitised by the
// caller) in the private folder exclusively (mode 0600) and returns its path: unique however often
// it is called at once.
Result<std::filesystem::path> create_unique_private_temp_file(std::string_view prefix, std::string_view suffix);

// A file of the private folder that holds a secret one child reads (an input list naming a login):
// created exclusively (mode 0600) with its content, and removed when its last holder lets go, which
// for a child is once it has been reaped (Command::held_files).
class HeldPrivateFile {
 public:
  explicit HeldPrivateFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~HeldPrivateFile();
  HeldPrivateFile(const HeldPrivateFile&) = delete;
  HeldPrivateFile& operator=(const HeldPrivateFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `content` into a new file named `prefix`, six random characters and `suffix` in the
// private folder; fails with the system's text (the file is then gone again).
Result<std::shared_ptr<const HeldPrivateFile>> write_held_private_file(std::string_view prefix, std::string_view suffix,
                                                                       std::string_view content);

}  // namespace corvane::platform
