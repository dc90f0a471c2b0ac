#pragma once
// The live-request registry (hub::HubState::live_requests): which live sessions the cloud asked
// for, by session id, with the hub row and the monotonic time of the first request. The sync
// signals insert; the live sessions read and expire entries.
//
// Threading: one mutex, held for one lookup and at most one insertion; any thread.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/clock.hpp"

namespace corvane::live {

struct LiveRequest {
  std::string hub_row_id;
  MonoTime requested_at;
};

class LiveRequests {
 public:
  // Inserts an entry for a session that has none; an existing entry stays as it is (the first
  // request wins). True when inserted.
  bool note(std::string session_id, std::string hub_row_id, MonoTime at) {
    std::lock_guard lock(mutex_);
    return entries_.try_emplace(std::move(session_id), LiveRequest{std::move(hub_row_id), at}).second;
  }

  std::optional<LiveRequest> find(std::string_view session_id) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(session_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, LiveRequest, std::less<>> entries_;
};

}  // namespace corvane::live
