/*
 * The session's calls land in a stack object that keeps no state of its own: it locks the script,
 * follows its flags and writes what it was given into the record. Outputs travel the other way,
 * from the `push_` methods through one queue to `poll_output`. The clock is the instant the
 * session last passed in, so time-outs move only when the session does. The factory and each stack
 * share ownership of the script.
 */
#include "tests/fakes/fake_rtc_stack.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/live/webrtc/sdp.hpp"

namespace corvane::testing {

namespace webrtc = live::webrtc;

class FakeRtcStack final : public live::PeerStack {
 public:
  explicit FakeRtcStack(std::shared_ptr<FakeRtcScript> script) : s_(std::move(script)) {}

  Status add_local_candidate(const webrtc::TransportAddress& address, std::string_view protocol) override {
    std::lock_guard lock(s_->mutex_);
    if (protocol != "udp") return fail("protocol is not udp");
    s_->record_.local_candidates.push_back(address);
    return ok();
  }
  Result<webrtc::SdpOffer> parse_offer(std::string_view text) override {
    {
      std::lock_guard lock(s_->mutex_);
      if (s_->fail_parse_) return fail("offer refused by the script");
    }
    return webrtc::parse_offer(text);
  }
  Result<std::string> accept_offer(const webrtc::SdpOffer&) override {
    std::lock_guard lock(s_->mutex_);
    if (s_->fail_accept_) return fail("offer not accepted by the script");
    return s_->answer_;
  }
  Result<webrtc::IceCandidate> parse_candidate(std::string_view line) override { return webrtc::parse_candidate(line); }
  // Keeps two forms: the formatted line for the test to compare, and the address, which makes
  // `knows_remote` answer true for it from now on.
  Status add_remote_candidate(const webrtc::IceCandidate& candidate) override {
    std::lock_guard lock(s_->mutex_);
    s_->record_.remote_candidates.push_back(webrtc::format_candidate(candidate));
    s_->known_remotes_.push_back(candidate.address);
    return ok();
  }
  Result<webrtc::RtcOutput> poll_output() override {
    std::lock_guard lock(s_->mutex_);
    ++s_->record_.polls;
    if (!s_->outputs_.empty()) {
      auto next = std::move(s_->outputs_.front());
      s_->outputs_.pop_front();
      // `pending` is updated before the output is inspected, so a scripted error counts as
      // returned too. It uses up one poll, and the next poll goes on with what was queued behind
      // it.
      s_->record_.pending = s_->outputs_.size();
      if (auto* e = std::get_if<Error>(&next)) return std::unexpected(std::move(*e));
      return std::get<webrtc::RtcOutput>(std::move(next));
    }
    // With the last seen instant at T, repeated polls of an empty queue give T + 50 ms until a
    // tick, a datagram or a new build moves `now_`.
    return webrtc::RtcOutput{webrtc::RtcTimeout{s_->now_ + std::chrono::milliseconds(50)}};
  }
  Status handle_tick(webrtc::Instant now) override {
    std::lock_guard lock(s_->mutex_);
    s_->now_ = now;
    ++s_->record_.ticks;
    return ok();
  }
  bool knows_datagram(std::string_view contents) const override {
    return webrtc::classify_datagram(contents).has_value();
  }
  bool knows_remote(const webrtc::TransportAddress& address) const override {
    std::lock_guard lock(s_->mutex_);
    return std::find(s_->known_remotes_.begin(), s_->known_remotes_.end(), address) != s_->known_remotes_.end();
  }
  Status handle_datagram(const webrtc::RtcReceive& r) override {
    std::lock_guard lock(s_->mutex_);
    s_->now_ = r.now;
    s_->record_.datagrams.push_back(FakeRtcReceived{r.source, r.destination, std::string(r.contents)});
    return ok();
  }
  std::optional<live::PeerMedia> media(std::string_view mid) override {
    std::lock_guard lock(s_->mutex_);
    ++s_->record_.media_lookups;
    const auto found = s_->media_.find(std::string(mid));
    // The stored value is itself an optional, so an unknown mid and a mid scripted with no media
    // give the same answer.
    if (found == s_->media_.end()) return std::nullopt;
    return found->second;
  }
  Status write_frame(std::string_view mid, int payload_type, webrtc::Instant wall, std::uint32_t media_time,
                     std::string_view access_unit) override {
    std::lock_guard lock(s_->mutex_);
    // A refused frame leaves no entry in `writes`.
    if (s_->fail_writes_) return fail("write refused by the script");
    s_->record_.writes.push_back(
        FakeRtcWrite{std::string(mid), payload_type, wall, media_time, std::string(access_unit)});
    return ok();
  }

 private:
  std::shared_ptr<FakeRtcScript> s_;
};

live::PeerStackFactory FakeRtcScript::factory() {
  // The captured pointer keeps the script alive as long as the factory exists. `shared_from_this`
  // needs the script to be owned by a shared pointer already, as `make` arranges.
  return [self = shared_from_this()](webrtc::Instant now) -> Result<std::unique_ptr<live::PeerStack>> {
    std::lock_guard lock(self->mutex_);
    if (self->build_error_) return fail(*self->build_error_);
    self->record_.built = true;
    self->now_ = now;
    // The default is filled in only when nothing was scripted: after `set_media("1", ...)` there
    // is no "0" unless the test sets it as well. An entry with no media also counts as scripted.
    if (self->media_.empty()) self->media_["0"] = live::PeerMedia{{{"H264", 96}}, {96}};
    return std::unique_ptr<live::PeerStack>(std::make_unique<FakeRtcStack>(self));
  };
}

void FakeRtcScript::fail_build(std::string text) {
  std::lock_guard lock(mutex_);
  build_error_ = std::move(text);
}

void FakeRtcScript::fail_offer_parse() {
  std::lock_guard lock(mutex_);
  fail_parse_ = true;
}

void FakeRtcScript::fail_accept() {
  std::lock_guard lock(mutex_);
  fail_accept_ = true;
}

void FakeRtcScript::set_answer(std::string sdp) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(sdp);
}

void FakeRtcScript::set_media(std::string mid, std::optional<live::PeerMedia> media) {
  std::lock_guard lock(mutex_);
  media_[std::move(mid)] = std::move(media);
}

void FakeRtcScript::fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_writes_ = fail;
}

void FakeRtcScript::know_remote(webrtc::TransportAddress address) {
  std::lock_guard lock(mutex_);
  known_remotes_.push_back(address);
}

void FakeRtcScript::push_event(webrtc::RtcEvent event) {
  std::lock_guard lock(mutex_);
  outputs_.emplace_back(webrtc::RtcOutput{std::move(event)});
  record_.pending = outputs_.size();
}

void FakeRtcScript::push_transmit(webrtc::Transmit transmit) {
  std::lock_guard lock(mutex_);
  outputs_.emplace_back(webrtc::RtcOutput{std::move(transmit)});
  record_.pending = outputs_.size();
}

void FakeRtcScript::push_error(std::string text) {
  std::lock_guard lock(mutex_);
  outputs_.emplace_back(Error{std::move(text)});
  record_.pending = outputs_.size();
}

// Media added leaves the queue before connected. Each push locks for itself, so a poll on another
// thread may fall between the two.
void FakeRtcScript::push_connected() {
  push_event(webrtc::RtcEvent{webrtc::RtcEvent::Kind::kMediaAdded, webrtc::IceState::kNew, "0"});
  push_event(webrtc::RtcEvent{webrtc::RtcEvent::Kind::kConnected, webrtc::IceState::kConnected, ""});
}

FakeRtcScript::Record FakeRtcScript::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

}  // namespace corvane::testing
