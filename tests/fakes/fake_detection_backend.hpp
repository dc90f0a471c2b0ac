#pragma once
// A detection backend (vision::DetectionBackend) whose answers the test scripts: each `detect` takes
// the next scripted answer, detections or an error text, and the last one repeats once the script is
// used up (none scripted: no detections). Every call is counted with the frame's size.
//
// Threading: any thread may call `detect` and the test's methods (one mutex).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/vision/detectors/vision_onnx_backend.hpp"

namespace corvane::testing {

class FakeDetectionBackend final : public vision::DetectionBackend {
 public:
  using Answer = Result<std::vector<vision::BackendDetection>>;

  explicit FakeDetectionBackend(std::string name = "fake_backend");

  void answer(std::vector<vision::BackendDetection> detections);
  void fail_with(std::string text);

  std::size_t calls() const;
  // Width and height of every frame passed, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> frames() const;

  Answer detect(const vision::DetectorFrame& frame) override;
  std::string_view name() const override { return name_; }

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  Answer last_ = std::vector<vision::BackendDetection>{};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> frames_;
};

}  // namespace corvane::testing
