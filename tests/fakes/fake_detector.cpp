#include "tests/fakes/fake_detector.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace corvane::testing {

void FakeDetector::Probe::script(std::vector<vision::DetectorOutput> outputs) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(outputs));
}

std::vector<nlohmann::json> FakeDetector::Probe::configured() const {
  std::lock_guard lock(mutex_);
  return configured_;
}

std::vector<FakeDetector::ProcessCall> FakeDetector::Probe::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeDetector::Probe::respond(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::make_shared<Responder>(std::move(responder));
}

std::size_t FakeDetector::Probe::process_count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

FakeDetector::FakeDetector(const vision::DetectorManifest& manifest)
    : manifest_(manifest), probe_(std::make_shared<Probe>()) {}

void FakeDetector::configure(const nlohmann::json& params) {
  std::lock_guard lock(probe_->mutex_);
  probe_->configured_.push_back(params);
}

std::vector<vision::DetectorOutput> FakeDetector::process(const vision::DetectorFrame* frame, WallTime now) {
  std::unique_lock lock(probe_->mutex_);
  ProcessCall call;
  call.now = now;
  if (frame != nullptr) {
    call.had_frame = true;
    call.width = frame->width;
    call.height = frame->height;
    call.captured_at = frame->captured_at;
  }
  probe_->calls_.push_back(call);
  if (probe_->script_.empty()) {
    const std::shared_ptr<Responder> responder = probe_->responder_;
    lock.unlock();
    return responder && *responder ? (*responder)(frame, now) : std::vector<vision::DetectorOutput>{};
  }
  auto outputs = std::move(probe_->script_.front());
  probe_->script_.pop_front();
  return outputs;
}

struct FakeDetectorFactory::Shared {
  std::vector<std::string> codes;
  Fallback fallback;
  mutable std::mutex mutex;
  std::map<std::string, std::vector<std::vector<vision::DetectorOutput>>, std::less<>> scripts;
  std::map<std::string, FakeDetector::Responder, std::less<>> responders;
  std::vector<Request> requests;
  std::vector<Made> made;
};

FakeDetectorFactory::FakeDetectorFactory(std::vector<std::string> codes, Fallback fallback)
    : shared_(std::make_shared<Shared>()) {
  shared_->codes = std::move(codes);
  shared_->fallback = std::move(fallback);
}

FakeDetectorFactory::Fallback FakeDetectorFactory::nothing() {
  return [](std::string_view, const vision::DetectorLoaders&) { return std::unique_ptr<vision::Detector>(); };
}

void FakeDetectorFactory::script_for(std::string code, std::vector<std::vector<vision::DetectorOutput>> script) {
  std::lock_guard lock(shared_->mutex);
  shared_->scripts.insert_or_assign(std::move(code), std::move(script));
}

void FakeDetectorFactory::respond_for(std::string code, FakeDetector::Responder responder) {
  std::lock_guard lock(shared_->mutex);
  shared_->responders.insert_or_assign(std::move(code), std::move(responder));
}

FakeDetectorFactory::Fallback FakeDetectorFactory::function() const {
  return [shared = shared_](std::string_view code,
                            const vision::DetectorLoaders& loaders) -> std::unique_ptr<vision::Detector> {
    std::unique_lock lock(shared->mutex);
    shared->requests.push_back({std::string(code), &loaders});
    const bool faked = std::find(shared->codes.begin(), shared->codes.end(), code) != shared->codes.end();
    const vision::DetectorManifest* manifest = nullptr;
    for (const auto* entry : vision::detector_catalogue()) {
      if (entry->code == code) manifest = entry;
    }
    if (!faked || manifest == nullptr) {
      lock.unlock();
      return shared->fallback ? shared->fallback(code, loaders) : nullptr;
    }
    auto fake = std::make_unique<FakeDetector>(*manifest);
    if (const auto it = shared->scripts.find(code); it != shared->scripts.end()) {
      for (const auto& outputs : it->second) fake->probe()->script(outputs);
    }
    if (const auto it = shared->responders.find(code); it != shared->responders.end())
      fake->probe()->respond(it->second);
    shared->made.push_back({std::string(code), fake->probe()});
    return fake;
  };
}

std::vector<FakeDetectorFactory::Request> FakeDetectorFactory::requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

std::vector<FakeDetectorFactory::Made> FakeDetectorFactory::made() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->made;
}

std::shared_ptr<FakeDetector::Probe> FakeDetectorFactory::probe(std::string_view code, std::size_t n) const {
  std::lock_guard lock(shared_->mutex);
  for (const auto& entry : shared_->made) {
    if (entry.code == code && n-- == 0) return entry.probe;
  }
  return nullptr;
}

}  // namespace corvane::testing
