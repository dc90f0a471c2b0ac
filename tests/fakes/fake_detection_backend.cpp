#include "tests/fakes/fake_detection_backend.hpp"

namespace corvane::testing {

FakeDetectionBackend::FakeDetectionBackend(std::string name) : name_(std::move(name)) {}

void FakeDetectionBackend::answer(std::vector<vision::BackendDetection> detections) {
  std::lock_guard lock(mutex_);
  script_.emplace_back(std::move(detections));
}

void FakeDetectionBackend::fail_with(std::string text) {
  std::lock_guard lock(mutex_);
  script_.emplace_back(fail(std::move(text)));
}

std::size_t FakeDetectionBackend::calls() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> FakeDetectionBackend::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

FakeDetectionBackend::Answer FakeDetectionBackend::detect(const vision::DetectorFrame& frame) {
  std::lock_guard lock(mutex_);
  frames_.emplace_back(frame.width, frame.height);
  if (!script_.empty()) {
    last_ = std::move(script_.front());
    script_.pop_front();
  }
  return last_;
}

}  // namespace corvane::testing
