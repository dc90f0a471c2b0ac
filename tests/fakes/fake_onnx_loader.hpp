#pragma once
// The engine's loading steps (vision::OnnxLoader) scripted by the test: each parse is counted and its
// bytes kept, one step can be made to fail with a text, and every engine the drafts make is a
// FakeOnnxEngine on one shared control. As the real loader does, making a draft runnable runs the
// new engine once on zeros of the declared inputs, so the control's latch holds a load there and its
// throw mode makes the load end abnormally.
//
// Threading: loads may run on any thread; the test's calls may come from any thread (one mutex).
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/vision/detectors/onnx_loader.hpp"
#include "tests/fakes/fake_onnx_engine.hpp"

namespace corvane::testing {

class FakeOnnxLoader final : public vision::OnnxLoader {
 public:
  enum class Step { parse, declare_input, declare_second_input, optimise, make_runnable };

  struct Declared {
    std::size_t position = 0;
    vision::OnnxElementType type = vision::OnnxElementType::Float32;
    std::vector<std::int64_t> shape;
    std::string name;
  };

  FakeOnnxLoader();

  // Every engine made shares this control.
  std::shared_ptr<FakeOnnxEngine::Control> engines() const { return control_; }
  // Later loads fail at `step` with `text` (none: no step fails).
  void fail_at(std::optional<Step> step, std::string text = "scripted failure");

  std::size_t parses() const;
  std::size_t engines_made() const;
  std::vector<std::string> parsed_bytes() const;  // one entry per parse, in order
  std::vector<Declared> declared() const;         // every declaration of every draft, in order

  Result<std::unique_ptr<vision::OnnxModelDraft>> parse(std::span<const std::uint8_t> bytes) override;

 private:
  class Draft;
  Status step(Step step);

  const std::shared_ptr<FakeOnnxEngine::Control> control_;
  mutable std::mutex mutex_;
  std::optional<Step> failing_;
  std::string failure_text_;
  std::size_t parses_ = 0;
  std::size_t engines_made_ = 0;
  std::vector<std::string> parsed_bytes_;
  std::vector<Declared> declared_;
};

}  // namespace corvane::testing
