#pragma once
// The limits of the recorder and stream probes, in one record so that tests can shorten them.
#include <chrono>

namespace corvane::vision::discovery {

struct ProbeTimings {
  std::chrono::milliseconds channel_budget{10'000};  // one channel check, pinning included
  std::chrono::milliseconds probe_deadline{30'000};  // one ONVIF device probe
  std::chrono::milliseconds connect_limit{3'000};    // one TCP connection attempt
  std::chrono::milliseconds device_info_limit{5'000};
  std::chrono::milliseconds lookup_limit{3'000};  // one name lookup
};

}  // namespace corvane::vision::discovery
