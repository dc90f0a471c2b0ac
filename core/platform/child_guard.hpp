#pragma once
// A running child that must be given time to end by itself before it is killed: ffmpeg closes its
// open MP4 (writes the index) on SIGINT, while a SIGKILL mid-segment leaves a file no player reads.
// Child's own destructor kills at once, so long-running recorders hold their child in this guard.
// Every kill after the grace is logged (WARN) with the guard's label, so a stop that was not
// graceful is seen.
//
// Threading: owned by one task; the detached wait after a drop runs on the blocking pool.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/platform/process.hpp"

namespace corvane::platform {

class GracefulChild {
 public:
  GracefulChild() = default;
  // `label` names what the child works for (the camera) in the WARN line of a kill after the grace.
  // With `output_folder` (where the child writes its files), a child that has closed every file of
  // that folder after the first SIGINT but still runs gets a second one: ffmpeg honours the first
  // only between two reads or writes, and after its files are closed a second one ends what still
  // blocks (an output that waits for a reader, a stalled input) without harm to them.
  GracefulChild(Child child, std::chrono::milliseconds grace, std::string label = {},
                std::optional<std::filesystem::path> output_folder = std::nullopt);
  GracefulChild(GracefulChild&&) noexcept = default;
  GracefulChild& operator=(GracefulChild&& other) noexcept;
  GracefulChild(const GracefulChild&) = delete;
  GracefulChild& operator=(const GracefulChild&) = delete;
  // Still holding a child: SIGINT now, and a blocking-pool job waits up to the grace for it to end,
  // then kills its process group and reaps it. Never blocks the caller and leaves no zombie.
  ~GracefulChild();

  bool holds() const { return child_.has_value(); }
  Child& child() { return *child_; }

  // SIGINT, up to the grace for the child to end, then SIGKILL to its process group; reaps it and
  // gives how it ended. The guard is empty afterwards. Fails only when the child cannot be waited for.
  boost::asio::awaitable<Result<ExitStatus>> stop();

  // Hands the child back (for one that has ended); the guard is empty afterwards.
  Child release();

 private:
  void let_go() noexcept;

  std::optional<Child> child_;
  std::chrono::milliseconds grace_{0};
  std::string label_;
  std::optional<std::filesystem::path> output_folder_;
};

}  // namespace corvane::platform
