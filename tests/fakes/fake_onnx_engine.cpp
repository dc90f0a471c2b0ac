#include "tests/fakes/fake_onnx_engine.hpp"

#include <stdexcept>

namespace corvane::testing {

void FakeOnnxEngine::Control::set_outputs(std::vector<vision::OnnxTensor> outputs) {
  std::lock_guard lock(mutex_);
  outputs_ = std::move(outputs);
}

void FakeOnnxEngine::Control::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  error_ = std::move(text);
}

void FakeOnnxEngine::Control::throw_on_run(bool on) {
  std::lock_guard lock(mutex_);
  throw_ = on;
}

void FakeOnnxEngine::Control::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeOnnxEngine::Control::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

bool FakeOnnxEngine::Control::wait_for_held(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return waiting_ >= count; });
}

std::size_t FakeOnnxEngine::Control::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

std::size_t FakeOnnxEngine::Control::most_at_once() const {
  std::lock_guard lock(mutex_);
  return most_inside_;
}

std::vector<vision::OnnxTensor> FakeOnnxEngine::Control::last_inputs() const {
  std::lock_guard lock(mutex_);
  return last_inputs_;
}

FakeOnnxEngine::FakeOnnxEngine() : control_(std::make_shared<Control>()) {}
FakeOnnxEngine::FakeOnnxEngine(std::shared_ptr<Control> control) : control_(std::move(control)) {}

Result<std::vector<vision::OnnxTensor>> FakeOnnxEngine::run(std::span<const vision::OnnxTensor> inputs) {
  Control& c = *control_;
  std::unique_lock lock(c.mutex_);
  ++c.runs_;
  ++c.inside_;
  c.most_inside_ = std::max(c.most_inside_, c.inside_);
  c.last_inputs_.assign(inputs.begin(), inputs.end());
  if (c.held_) {
    ++c.waiting_;
    c.changed_.notify_all();
    c.changed_.wait(lock, [&] { return !c.held_; });
    --c.waiting_;
  }
  --c.inside_;
  if (c.throw_) throw std::runtime_error("fake engine: scripted throw");
  if (c.error_) return fail(*c.error_);
  return c.outputs_;
}

}  // namespace corvane::testing
