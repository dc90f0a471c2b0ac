/*
 * Loading is played as a chain of steps: `parse` records the bytes and hands out a draft, the
 * draft collects declared inputs, and making it runnable builds an engine and runs it once. `step`
 * gates each stage by comparing it with the one the test chose to fail. Drafts write back through
 * a reference to the loader, while engines share only the control, so a draft must not outlive its
 * loader but an engine may.
 */
#include "tests/fakes/fake_onnx_loader.hpp"

namespace corvane::testing {

class FakeOnnxLoader::Draft final : public vision::OnnxModelDraft {
 public:
  explicit Draft(FakeOnnxLoader& loader) : loader_(loader) {}

  Status declare_input(std::size_t position, vision::OnnxElementType type, std::vector<std::int64_t> shape,
                       std::string_view name) override {
    // Position 0 is gated as `declare_input`, any other position as `declare_second_input`. The
    // gate comes first, so a refused declaration is neither recorded nor kept for the zero run.
    if (auto st = loader_.step(position == 0 ? Step::declare_input : Step::declare_second_input); !st) return st;
    {
      std::lock_guard lock(loader_.mutex_);
      loader_.declared_.push_back({position, type, shape, std::string(name)});
    }
    // Inputs may be declared out of order: position 1 first makes two entries, and entry 0 is
    // filled later.
    if (inputs_.size() <= position) inputs_.resize(position + 1);
    inputs_[position] = {type, std::move(shape)};
    return ok();
  }

  Status optimise() override { return loader_.step(Step::optimise); }

  Result<std::unique_ptr<vision::OnnxEngine>> make_runnable() override {
    if (auto st = loader_.step(Step::make_runnable); !st) return std::unexpected(st.error());
    auto engine = std::make_unique<FakeOnnxEngine>(loader_.control_);
    std::vector<vision::OnnxTensor> zeros;
    for (const auto& [type, shape] : inputs_) {
      std::size_t count = 1;
      // Shape {1, 3, 4} gives 12 elements; an empty shape leaves the count at 1 and a zero
      // dimension makes it 0.
      for (const auto d : shape) count *= static_cast<std::size_t>(d);
      if (type == vision::OnnxElementType::Int64) {
        zeros.push_back(vision::OnnxTensor::int64s(shape, std::vector<std::int64_t>(count)));
      } else {
        zeros.push_back(vision::OnnxTensor::floats(shape, std::vector<float>(count)));
      }
    }
    // Runs with the loader's mutex free, so a run held at the latch doesn't block the test's
    // reads. `engines_made_` rises only after this run succeeds.
    if (auto ran = engine->run(zeros); !ran) return std::unexpected(ran.error());
    {
      std::lock_guard lock(loader_.mutex_);
      ++loader_.engines_made_;
    }
    return std::unique_ptr<vision::OnnxEngine>(std::move(engine));
  }

 private:
  FakeOnnxLoader& loader_;
  std::vector<std::pair<vision::OnnxElementType, std::vector<std::int64_t>>> inputs_;
};

FakeOnnxLoader::FakeOnnxLoader() : control_(std::make_shared<FakeOnnxEngine::Control>()) {}

void FakeOnnxLoader::fail_at(std::optional<Step> step, std::string text) {
  std::lock_guard lock(mutex_);
  failing_ = step;
  failure_text_ = std::move(text);
}

Status FakeOnnxLoader::step(Step step) {
  std::lock_guard lock(mutex_);
  if (failing_ == step) return fail(failure_text_);
  return ok();
}

std::size_t FakeOnnxLoader::parses() const {
  std::lock_guard lock(mutex_);
  return parses_;
}

std::size_t FakeOnnxLoader::engines_made() const {
  std::lock_guard lock(mutex_);
  return engines_made_;
}

std::vector<std::string> FakeOnnxLoader::parsed_bytes() const {
  std::lock_guard lock(mutex_);
  return parsed_bytes_;
}

std::vector<FakeOnnxLoader::Declared> FakeOnnxLoader::declared() const {
  std::lock_guard lock(mutex_);
  return declared_;
}

Result<std::unique_ptr<vision::OnnxModelDraft>> FakeOnnxLoader::parse(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    ++parses_;
    parsed_bytes_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  if (auto st = step(Step::parse); !st) return std::unexpected(st.error());
  return std::unique_ptr<vision::OnnxModelDraft>(std::make_unique<Draft>(*this));
}

}  // namespace corvane::testing
