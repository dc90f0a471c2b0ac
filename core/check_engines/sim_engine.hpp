#pragma once
// The simulated pack-check engine ("local"): judges a frame with cheap image heuristics (blob
// counting against the background colour, white-area search, edge density, row continuity, frame
// differencing) and says in its texts that the verdict is simulated. Stations without an inference
// box get verdicts from it.
//
// Threading: infer() works on the calling thread and completes at once; only the anomaly check
// touches the shared state, under its mutex.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/check_engines/inference_backend.hpp"

namespace corvane::check_engines {

// The last anomaly frame's luma after scaling; one for the whole process, whatever the camera.
struct AnomalyBaseline {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> luma;  // width × height bytes; absent until the first anomaly check
};

struct SimEngineState {
  std::mutex mutex;
  AnomalyBaseline baseline;
};

// The process's state, made on first use and never released.
std::shared_ptr<SimEngineState> shared_sim_engine_state();

class SimEngine final : public InferenceBackend {
 public:
  explicit SimEngine(std::shared_ptr<SimEngineState> state) : state_(std::move(state)) {}

  std::string_view name() const override { return "local"; }
  boost::asio::awaitable<InferenceOutcome> infer(InferenceRequest request) override;

 private:
  std::shared_ptr<SimEngineState> state_;
};

}  // namespace corvane::check_engines
