#pragma once
// What each hub row of one hub state was last sent (hub::HubState::report_memory): the environment
// snapshot cache and the delivery tables of the hub row's report segments, so that a pass leaves out
// a segment the row already has. Set by create_hub_state; another hub state (another test in the
// same process) keeps its own. Never pruned: one entry per hub row the hub ever wrote.
//
// Threading: any thread; each table behind its own mutex, held for one lookup or change (never
// across an await); the cache documents its own lock.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/clock.hpp"
#include "core/env/env_snapshot.hpp"

namespace corvane::cloud {

// One value per hub row id.
template <class Value>
class DeliveryTable {
 public:
  std::optional<Value> get(std::string_view row) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(row);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void put(std::string_view row, Value value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(row), std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Value, std::less<>> values_;
};

// The dimensioning report a row was last given, and when (monotonic).
struct DimDelivery {
  std::uint64_t fingerprint = 0;
  MonoTime at{};
};

struct ReportMemory {
  explicit ReportMemory(std::shared_ptr<const Clock> clock, env::EnvSnapshotCache::Probe probe = {})
      : env(std::move(clock), std::move(probe)) {}

  env::EnvSnapshotCache env;
  DeliveryTable<DimDelivery> dim;
  DeliveryTable<bool> node_class;
  DeliveryTable<bool> nvr;
  DeliveryTable<std::string> settle;         // the compact text of the last settle segment
  DeliveryTable<std::string> browser_slots;  // the compact text of the last browser slots segment
};

}  // namespace corvane::cloud
