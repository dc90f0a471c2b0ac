#pragma once
// The edge inference box client and the choice of a check plan's recognition engine. The box is a
// device on the station's LAN that answers a POST of {"context", "image_base64"} on "/infer" with one
// JSON document. The client never fails towards its caller: every problem (no address, box
// unreachable, a bad reply, the time limit) is an "unavailable" outcome whose message says that
// recording is not affected; it does not fall back to the simulated engine, logs nothing and
// retries nothing.
//
// Threading: any executor. infer() races the request against its limit on a strand of its own; a
// request that loses the race runs on until its own limit (the same value) and its reply is dropped.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/check_engines/inference_backend.hpp"

namespace corvane::check_engines {

// Bound of one recognition on the box: the request's connect and total time-outs, and the backend's
// own deadline.
inline constexpr std::chrono::milliseconds kEdgeInferenceLimit{2000};
// A box's reply is a verdict, parsed whole (which can take thirty times its text): a larger one is
// a read failure.
inline constexpr std::size_t kEdgeReplyMaxBytes = 1024 * 1024;

// One JSON POST per call, on a request of its own (no connection outlives the call). Holds nothing
// but its time limit; shared by reference counting.
class JsonPostTransport {
 public:
  explicit JsonPostTransport(std::chrono::milliseconds limit = kEdgeInferenceLimit) : limit_(limit) {}

  // The reply's JSON document when the status is 2xx, else a text naming the failure: the client
  // could not be set up, the box was unreachable (only http:// and https:// are sent), the body
  // could not be read (past kEdgeReplyMaxBytes, cut off, not valid in its charset), the status, or a body that
  // is not one JSON document.
  boost::asio::awaitable<Result<nlohmann::json>> post_json(std::string url, nlohmann::json body) const;

 private:
  std::chrono::milliseconds limit_;
};

class EdgeInferenceBackend final : public InferenceBackend {
 public:
  // `endpoint` as new_edge_inference_backend makes it: trimmed, no trailing "/".
  EdgeInferenceBackend(std::string endpoint, std::chrono::milliseconds timeout,
                       std::shared_ptr<const JsonPostTransport> transport);

  std::string_view name() const override { return "edge"; }
  // "ok" with the box's document, or "unavailable"; never later than `timeout` after the request
  // starts.
  boost::asio::awaitable<InferenceOutcome> infer(InferenceRequest request) override;

  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<const JsonPostTransport> transport_;
};

// The box at `endpoint` (white space trimmed at both ends, then every trailing "/" removed), with
// `limit` as the request's time-outs and the backend's deadline. Never fails.
std::shared_ptr<EdgeInferenceBackend> new_edge_inference_backend(std::string_view endpoint,
                                                                 std::chrono::milliseconds limit = kEdgeInferenceLimit);

// The engine a station's settings name: mode "edge" (any letter case, white space around it) gives a
// new client of the box at `endpoint`; any other mode the process's one simulated engine, the same
// object on every call. Never fails.
std::shared_ptr<InferenceBackend> make_inference_backend(std::string_view mode, std::string_view endpoint);

}  // namespace corvane::check_engines
