#pragma once
// A runnable ONNX model (vision::OnnxEngine) whose outputs the test scripts: every run records its
// inputs, counts itself and returns the scripted outputs, or the scripted error, or throws. A held
// latch keeps runs waiting inside `run` until the test releases it, so a test can see which runs
// overlap.
//
// Threading: the engine lives in the detector under test (any thread runs it); the test keeps the
// `Control`, whose methods may be called from any thread. They share one mutex.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/vision/onnx/onnx_engine.hpp"

namespace corvane::testing {

class FakeOnnxEngine final : public vision::OnnxEngine {
 public:
  class Control {
   public:
    void set_outputs(std::vector<vision::OnnxTensor> outputs);
    // Every later run returns this error text (none: the outputs again).
    void fail_with(std::optional<std::string> text);
    // Every later run throws (a std::runtime_error) instead of answering.
    void throw_on_run(bool on);
    // Runs wait inside `run` until release(); release() also lets every later run through.
    void hold();
    void release();
    // True once `count` runs wait at the held latch at the same time; false after `deadline`.
    bool wait_for_held(std::size_t count, std::chrono::milliseconds deadline);

    std::size_t runs() const;
    std::size_t most_at_once() const;  // the most runs ever inside `run` together
    std::vector<vision::OnnxTensor> last_inputs() const;

   private:
    friend class FakeOnnxEngine;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<vision::OnnxTensor> outputs_;
    std::optional<std::string> error_;
    bool throw_ = false;
    bool held_ = false;
    std::size_t waiting_ = 0;
    std::size_t inside_ = 0;
    std::size_t most_inside_ = 0;
    std::size_t runs_ = 0;
    std::vector<vision::OnnxTensor> last_inputs_;
  };

  FakeOnnxEngine();
  // An engine scripted by a control it shares with others (every engine a FakeOnnxLoader makes).
  explicit FakeOnnxEngine(std::shared_ptr<Control> control);
  std::shared_ptr<Control> control() const { return control_; }

  Result<std::vector<vision::OnnxTensor>> run(std::span<const vision::OnnxTensor> inputs) override;

 private:
  std::shared_ptr<Control> control_;
};

}  // namespace corvane::testing
