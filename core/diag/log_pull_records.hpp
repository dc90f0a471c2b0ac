#pragma once
// What the log pull loop and its execution share: the hub API's pending reply, the emitter of the
// log pull's diagnostic events.
//
// Threading: the readers are pure; the emitter runs on any task runtime.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::diag {

// One pull the cloud handed to this hub; every member required, instants held in UTC.
struct PendingPull {
  std::string id;
  WallTime window_start;
  WallTime window_end;
  std::uint64_t max_segment_bytes = 0;

  bool operator==(const PendingPull&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<PendingPull>);

// The pending reply: `pulls` absent reads as none; null or a wrong pull refuses the whole body.
struct PendingResp {
  std::vector<PendingPull> pulls;

  bool operator==(const PendingResp&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<PendingResp>);

// JSON text to the records; a repeated member, a missing or mistyped one is an error (the codec's
// text). Other members are ignored.
Result<PendingResp> read_pending_resp_json(std::string_view text);
Result<PendingPull> read_pending_pull_json_for_tests(std::string_view text);
Result<std::vector<PendingPull>> read_pending_pull_list_json_for_tests(std::string_view text);

// Submits the event {level, step "hub_log_pull", code, message, job_id = request id} to the
// journal. Never fails.
boost::asio::awaitable<void> emit_log_pull_event(hub::HubState& hub, std::string request_id, std::string level,
                                                 std::string code, std::string message);

}  // namespace corvane::diag
