#pragma once
// One running program per user: the holder keeps an exclusive flock on "<identifier>.lock" and
// listens on "<identifier>.sock" in the runtime folder; a later start asks it to "raise" and leaves.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"

namespace corvane::platform {

// $XDG_RUNTIME_DIR when set (absolute, a folder); else /tmp/corvane-<uid>, created 0700 and
// refused when it is not ours or open to others.
Result<std::filesystem::path> runtime_folder();

class SingleInstance {
 public:
  // Holder: lock taken and socket listening. Second start: the holder was sent "raise" (null).
  // An error when neither could be done.
  static Result<std::unique_ptr<SingleInstance>> acquire(
      const std::filesystem::path& folder, std::string_view identifier,
      std::chrono::milliseconds raise_wait = std::chrono::seconds(5));
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Non-blocking listening socket (close-on-exec), for the event loop to watch.
  int listen_fd() const { return listen_.get(); }
  // Takes every waiting connection; true when one of them was a "raise" from our own user.
  bool take_requests();

 private:
  SingleInstance(UniqueFd lock, UniqueFd listen, std::filesystem::path socket_path);
  UniqueFd lock_;
  UniqueFd listen_;
  std::filesystem::path socket_path_;
};

}  // namespace corvane::platform
