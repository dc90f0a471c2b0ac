#pragma once
// A scripted stand-in for the peer session's WebRTC stack: the test queues what the next polls
// return (datagrams, events, an error) and reads back what the session gave the stack (candidates,
// datagrams, ticks, frames). Offers and candidate lines are read by the real parsers unless a
// failure is scripted. The script is shared by the test thread and the session's thread.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/live/live_peer_session.hpp"

namespace corvane::testing {

struct FakeRtcWrite {
  std::string mid;
  int payload_type = 0;
  live::webrtc::Instant wall{};
  std::uint32_t media_time = 0;
  std::string bytes;
};

struct FakeRtcReceived {
  live::webrtc::TransportAddress source;
  live::webrtc::TransportAddress destination;
  std::string contents;
};

class FakeRtcScript : public std::enable_shared_from_this<FakeRtcScript> {
 public:
  // What the session has done to the stack so far.
  struct Record {
    bool built = false;
    std::vector<live::webrtc::TransportAddress> local_candidates;
    std::vector<std::string> remote_candidates;  // as format_candidate writes them, in order added
    std::vector<FakeRtcReceived> datagrams;
    std::vector<FakeRtcWrite> writes;
    int media_lookups = 0;
    std::uint64_t polls = 0;
    std::uint64_t ticks = 0;
    std::size_t pending = 0;  // scripted outputs not yet returned
  };

  static std::shared_ptr<FakeRtcScript> make() { return std::make_shared<FakeRtcScript>(); }

  // The session's factory: builds stacks that follow this script.
  live::PeerStackFactory factory();

  // Set before the session builds its stack.
  void fail_build(std::string text);
  void fail_offer_parse();
  void fail_accept();
  void set_answer(std::string sdp);
  // The media the stack writes on; by default "0" with H264 on payload type 96.
  void set_media(std::string mid, std::optional<live::PeerMedia> media);
  void fail_writes(bool fail);
  // Makes `address` the far end of a pair, as a viewer's authenticated check would.
  void know_remote(live::webrtc::TransportAddress address);

  // Returned by the next polls, in order; then time-outs again.
  void push_event(live::webrtc::RtcEvent event);
  void push_transmit(live::webrtc::Transmit transmit);
  void push_error(std::string text);
  // connected and media added ("0").
  void push_connected();

  Record record() const;

 private:
  friend class FakeRtcStack;
  using Output = std::variant<live::webrtc::RtcOutput, Error>;

  mutable std::mutex mutex_;
  Record record_;
  std::optional<std::string> build_error_;
  bool fail_parse_ = false;
  bool fail_accept_ = false;
  bool fail_writes_ = false;
  std::string answer_ = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=fake answer\r\n";
  std::map<std::string, std::optional<live::PeerMedia>> media_;
  std::deque<Output> outputs_;
  std::vector<live::webrtc::TransportAddress> known_remotes_;  // added candidates and know_remote
  live::webrtc::Instant now_{};
};

}  // namespace corvane::testing
