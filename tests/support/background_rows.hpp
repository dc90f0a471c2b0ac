#pragma once
// Which background tasks a test lets the cloud root task start: every other row of the hub's start
// table counts as started already.
#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "core/cloud/cloud_root.hpp"
#include "core/hub/background_starts.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::testing {

inline void start_only(hub::HubState& hub, std::initializer_list<cloud::BackgroundTask> rows) {
  const auto starts = hub.background_starts.get();
  for (std::size_t row = 0; row < cloud::BackgroundStarts::kCapacity; ++row) {
    const bool wanted = std::any_of(
        rows.begin(), rows.end(), [row](cloud::BackgroundTask task) { return static_cast<std::size_t>(task) == row; });
    if (!wanted) starts->claim(row);
  }
}

}  // namespace corvane::testing
