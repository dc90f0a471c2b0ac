#pragma once
// The control messages a session receives on the cloud relay's WebSocket, the user text for a
// viewer that never came, and two small decisions of the session claim: which modes to claim and
// which open fetch requests have gone stale. All pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"

namespace corvane::lumetra {

// One received text frame, classified.
struct RelayControl {
  enum class Kind : std::uint8_t { kPeerJoined, kPeerGone, kPeerTimeout, kSeek, kEndAck, kError, kOther };

  Kind kind = Kind::kOther;
  std::uint64_t byte_offset = 0;  // kSeek: where the viewer wants the data from
  std::string code;               // kError: the relay's code ("" when it sent none)

  bool operator==(const RelayControl&) const = default;
};

// A JSON object with a text `type`: "peer_joined", "peer_gone", "end_ack", "seek" (its
// `byte_offset` when that is an integer within 0..2^64-1, else 0), "error" (`code` "peer_timeout"
// is kPeerTimeout, any other or none kError). Anything else, not JSON included, is kOther.
RelayControl parse_relay_control(std::string_view text);

// The failure text of a download whose viewer never connected.
std::string peer_timeout_text();

// The modes to claim this round, in order: none with 6 or more sessions running, "stream" alone
// while downloads are barred, else "stream" then "download".
std::vector<std::string> claim_modes(std::uint64_t running, bool download_barred);

// The failure text an open fetch request gets, or none: nothing for the request this hub's local
// playback serves; an "active" one has lost its player; a "connecting" one more than 60 s old
// (by `created_at`) never reached this hub.
std::optional<std::string> stale_request_error(std::string_view status, bool is_served, WallTime created_at,
                                               WallTime now);

}  // namespace corvane::lumetra
