#pragma once
// A self-check table (selfcheck::SelfCheckTable) for the runner's tests: every body and gatherer
// answers at once and records what it was given, unless the test holds it, makes it throw, or lets
// the printer bodies meet at a barrier. A fixed body answers "pass" with its row's capability and
// its applicability rule evaluated on the configuration it received; a device body answers "pass"
// with its row's key.
//
// Threading: configure before the run. The table's functions share the fake's state (behind one
// mutex) and may outlive the fake object; destroying the fake releases everything it holds.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/env/env_snapshot.hpp"
#include "core/selfcheck/selfcheck.hpp"

namespace corvane::testing {

class FakeSelfCheck {
 public:
  enum class Gatherer { env_snapshot, printers, capture_devices, hid_scales, serial_scales };

  FakeSelfCheck();
  ~FakeSelfCheck();
  FakeSelfCheck(const FakeSelfCheck&) = delete;
  FakeSelfCheck& operator=(const FakeSelfCheck&) = delete;

  // The table, with `limits` and an invalidation hook that counts its calls.
  selfcheck::SelfCheckTable table(selfcheck::SelfCheckLimits limits = {}) const;

  // The body of `key` (a fixed key, or "camera", "printer", "scale") waits until release().
  void hold_body(std::string key);
  // The body of `key` throws std::runtime_error.
  void throw_in_body(std::string key);
  // The gatherer waits until release() (the blocking ones block their pool thread).
  void hold_gatherer(Gatherer which);
  // Every printer body waits until `parties` printer bodies have arrived.
  void printers_meet(std::size_t parties);
  // Ends every hold.
  void release();

  // What the gatherers found (returned as given).
  void set_snapshot(env::EnvSnapshot snapshot);

  std::size_t calls(Gatherer which) const;
  std::size_t body_calls(const std::string& key) const;
  std::size_t invalidations() const;
  // The inputs of every snapshot collection, in order.
  std::vector<env::EnvInputs> env_inputs() const;
  // The device lists each device body received, in the order the bodies ran.
  std::vector<selfcheck::SelfCheckDevices> devices_seen() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::testing
