#pragma once
// A scripted HID layer (devices::HidBackend) for the scale tests: the devices it enumerates, the
// errors it gives, and the reports its opened devices read, queued by the test. A read with
// nothing queued waits up to `idle_wait` (at most its own time-out) for a report to be pushed,
// then reads nothing, as a device whose time-out passed.
//
// Threading: set `devices` and the errors before the code under test runs. The queue and the log
// sit behind one mutex, so a test may push reports and read the log while a reader thread reads.
// Opened devices share that state and may outlive the backend.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/devices/scale/scale.hpp"

namespace corvane::testing {

class FakeHidBackend final : public devices::HidBackend {
 public:
  using Report = std::vector<std::uint8_t>;
  struct Read {
    std::size_t buffer_size;
    std::chrono::milliseconds timeout;
  };

  explicit FakeHidBackend(std::chrono::milliseconds idle_wait = std::chrono::milliseconds{0});

  std::vector<devices::HidDeviceInfo> devices;
  std::optional<std::string> enumerate_error;
  std::optional<std::string> open_error;

  // Queues what the next read of any opened device gives: a report or a read error.
  void push(Result<Report> report);
  bool drained() const;                     // every queued result has been read
  int empty_reads() const;                  // reads that found nothing queued
  std::vector<std::string> opened() const;  // paths, in order
  int closed() const;                       // opened devices destroyed so far
  std::vector<Read> reads() const;

  Result<std::vector<devices::HidDeviceInfo>> enumerate() override;
  Result<std::unique_ptr<devices::HidDevice>> open_path(const std::string& path) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::testing
