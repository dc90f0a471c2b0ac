#pragma once
// A detector (vision::Detector) whose outputs the test scripts: it records every configure call's
// parameters and every process call, and answers each process call with the next scripted list of
// outputs; once the script is used up, a responder (when set) answers from the frame, else none. The factory makes such
// fakes for chosen catalogue codes and hands every other code to a fallback (the real create_detector unless told
// otherwise).
//
// Threading: a fake lives in a detector set (any thread calls it); the test keeps its `Probe` and the
// factory, whose methods may be called from any thread. Each probe has its own mutex.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/vision/detectors/vision_detectors.hpp"

namespace corvane::testing {

class FakeDetector final : public vision::Detector {
 public:
  // Answers a process call after the script; may throw, as a faulty detector does.
  using Responder =
      std::function<std::vector<vision::DetectorOutput>(const vision::DetectorFrame* frame, WallTime now)>;

  struct ProcessCall {
    bool had_frame = false;
    std::uint32_t width = 0;  // of the frame, 0 without one
    std::uint32_t height = 0;
    WallTime captured_at{};
    WallTime now{};
  };

  class Probe {
   public:
    // The outputs of one later process call, after those scripted before.
    void script(std::vector<vision::DetectorOutput> outputs);
    void respond(Responder responder);
    std::vector<nlohmann::json> configured() const;  // in call order
    std::vector<ProcessCall> calls() const;
    std::size_t process_count() const;

   private:
    friend class FakeDetector;
    mutable std::mutex mutex_;
    std::deque<std::vector<vision::DetectorOutput>> script_;
    std::shared_ptr<Responder> responder_;  // shared, so a responder with state keeps it
    std::vector<nlohmann::json> configured_;
    std::vector<ProcessCall> calls_;
  };

  // `manifest` must outlive the fake (catalogue entries live for the process).
  explicit FakeDetector(const vision::DetectorManifest& manifest);
  const std::shared_ptr<Probe>& probe() const { return probe_; }

  const vision::DetectorManifest& manifest() const override { return manifest_; }
  void configure(const nlohmann::json& params) override;
  std::vector<vision::DetectorOutput> process(const vision::DetectorFrame* frame, WallTime now) override;

 private:
  const vision::DetectorManifest& manifest_;
  std::shared_ptr<Probe> probe_;
};

class FakeDetectorFactory {
 public:
  using Fallback = std::function<std::unique_ptr<vision::Detector>(std::string_view, const vision::DetectorLoaders&)>;

  struct Request {
    std::string code;
    const vision::DetectorLoaders* loaders = nullptr;  // what the caller handed over
  };

  struct Made {
    std::string code;
    std::shared_ptr<FakeDetector::Probe> probe;
  };

  // Fakes for `codes` (their manifests from the detector catalogue); any other code goes to `fallback`.
  explicit FakeDetectorFactory(std::vector<std::string> codes, Fallback fallback = vision::create_detector);
  // A fallback that makes nothing.
  static Fallback nothing();

  // Every fake made of `code` from now on starts with these outputs scripted, one list per call.
  void script_for(std::string code, std::vector<std::vector<vision::DetectorOutput>> script);
  // Every fake made of `code` from now on answers with `responder` after its script.
  void respond_for(std::string code, FakeDetector::Responder responder);

  // The factory to hand over; it shares this object's records and may outlive it.
  Fallback function() const;

  std::vector<Request> requests() const;  // every code asked for, in order
  std::vector<Made> made() const;         // the fakes made, in order
  // The probe of the n-th fake (from 0) made of `code`; null when there is none.
  std::shared_ptr<FakeDetector::Probe> probe(std::string_view code, std::size_t n = 0) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::testing
