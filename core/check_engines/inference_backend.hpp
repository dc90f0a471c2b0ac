#pragma once
// The pack-check recognition interface: a check plan's frame and context go in, a verdict (or the
// reason there is none) comes out. The simulated engine (sim_engine.hpp) and the edge inference
// client implement it; the check-plan runner picks one per plan.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace corvane::check_engines {

struct InferenceRequest {
  std::string image_base64;            // one JPEG frame, standard base64 with padding
  std::optional<std::string> context;  // the check plan's context as JSON text
};

struct InferenceOutcome {
  std::string status;                 // "ok", "not_configured" or "unavailable"
  std::string message;                // for people; with "ok" the `detail` inside `raw`
  std::optional<nlohmann::json> raw;  // the engine's result object; only with "ok"

  bool operator==(const InferenceOutcome&) const = default;
};

class InferenceBackend {
 public:
  virtual ~InferenceBackend() = default;
  virtual std::string_view name() const = 0;
  // Never fails: every problem is an outcome.
  virtual boost::asio::awaitable<InferenceOutcome> infer(InferenceRequest request) = 0;
};

}  // namespace corvane::check_engines
