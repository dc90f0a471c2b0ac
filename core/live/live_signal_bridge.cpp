#include "core/live/live_signal_bridge.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/base/exception_text.hpp"
#include "core/base/text.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/hub/hub_state.hpp"
#include "core/live/live_debug.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cloud_api/lumetra_hub_api.hpp"

namespace corvane::live {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::live"};

constexpr std::string_view kNoSnapshot = "diag=unavailable（peer 未回诊断快照）";
constexpr std::string_view kIcePathDirect = "direct";
constexpr std::uint32_t kPollWarnEvery = 40;

// The product's peer: live_peer_session on a detached thread, signing with the hub's shared
// certificate when the hub has one.
LivePeerLauncher default_launcher(const std::shared_ptr<hub::HubState>& hub,
                                  std::function<config::LiveDebugParams()> params) {
  LivePeerDeps peer_deps;
  peer_deps.params = std::move(params);
  if (hub) {
    if (auto peer_state = hub->live_peer.get()) peer_deps.make_stack = peer_state->stack_factory();
  }
  return [peer_deps](LivePeerStart start) -> Status {
    try {
      std::thread([start = std::move(start), peer_deps]() mutable {
        live_peer_session(std::move(start.tap), start.fps, std::move(start.signals), std::move(start.events),
                          peer_deps);
      }).detach();
    } catch (const std::system_error& error) {
      return failf("{}", error.what());
    }
    return ok();
  };
}

// A non-negative integer `seq`; other forms (missing, negative, fractional, text) give none.
std::optional<std::uint64_t> signal_seq(const json& signal) {
  const auto seq = signal.find("seq");
  if (seq == signal.end()) return std::nullopt;
  if (seq->is_number_unsigned()) return seq->get<std::uint64_t>();
  if (seq->is_number_integer() && seq->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(seq->get<std::int64_t>());
  return std::nullopt;
}

// The text member `name` of an object; none when absent, not a text or not an object.
const std::string* text_member(const json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  if (found == value.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// One session's bridge: every field is private to its task.
class Bridge {
 public:
  Bridge(LiveBridgeInputs inputs, LiveBridgeDeps deps) : in_(std::move(inputs)), deps_(std::move(deps)) {
    session_id_ = in_.session.session_id;
    camera_id_ = in_.session.camera_id.value_or(std::string());
    if (!deps_.params) deps_.params = [] { return current_live_debug_params(); };
    if (!deps_.clock) deps_.clock = in_.registry ? in_.registry->clock : system_clock_ptr();
    if (!deps_.start_peer) deps_.start_peer = default_launcher(in_.hub, deps_.params);
  }

  asio::awaitable<void> run() {
    try {
      if (co_await start()) {
        while (!stop_) co_await step();
        co_await finish();
      }
    } catch (...) {
      end_reason_ = "panic: " + exception_text(std::current_exception());
      kLog.error("lm-live: panic: {} session_id={}", exception_text(std::current_exception()), session_id_);
      close_peer();
    }
    kLog.info("lm-live signal bridge ended session_id={} camera_id={} reason={}", session_id_, camera_id_, end_reason_);
    release();
    signal_tx_.reset();
    event_rx_.reset();
  }

 private:
  struct Tick {};
  struct ChannelEnded {};
  using Step = std::variant<LivePeerEvent, ChannelEnded, Tick>;

  MonoTime now() const { return deps_.clock->mono_now(); }

  // Creates the channels and starts the peer; false (the failure posted and reported) when no
  // peer thread could be started.
  asio::awaitable<bool> start() {
    LivePeerChannels channels = make_live_peer_channels();
    signal_tx_.emplace(std::move(channels.signal_tx));
    event_rx_.emplace(std::move(channels.event_rx));
    knobs_ = deps_.params();
    period_ = std::chrono::milliseconds(std::max<std::uint64_t>(knobs_.signal_poll_interval_ms, 1));
    meter_start_ = now();
    next_tick_ = meter_start_;
    Status started =
        deps_.start_peer(LivePeerStart{in_.tap, in_.fps, std::move(channels.signal_rx), std::move(channels.event_tx)});
    if (started) co_return true;
    kLog.warn("lm-live peer thread start failed session_id={}: {}", session_id_, started.error().text);
    co_await post_failed(std::string(peer_text::kInternal));
    co_await report_peer_outcome(session_id_, camera_id_, "failed", std::nullopt, in_.hub);
    co_return false;
  }

  // Waits for the next event or tick and serves it.
  asio::awaitable<void> step() {
    const Step next = co_await next_step();
    if (std::holds_alternative<Tick>(next)) {
      co_await poll_round();
      co_await meter_check();
    } else if (std::holds_alternative<ChannelEnded>(next)) {
      end_reason_ = "the peer ended without a last event";
      stop_ = true;
    } else {
      co_await on_event(std::get<LivePeerEvent>(next));
    }
  }

  // An event and a due tick are served in turn; ticks missed while a round or post ran come at
  // once, one after another (the next deadline is always the previous one plus the period).
  asio::awaitable<Step> next_step() {
    for (;;) {
      if (!held_) take_ready();
      const bool tick_due = now() >= next_tick_;
      if (held_ && !(tick_due && !last_was_tick_)) {
        last_was_tick_ = false;
        Step out = std::move(*held_);
        held_.reset();
        co_return out;
      }
      if (tick_due) {
        last_was_tick_ = true;
        next_tick_ += period_;
        co_return Tick{};
      }
      co_await wait_event(next_tick_);
    }
  }

  // Moves an event that is already waiting (or the channel's end) into held_.
  void take_ready() {
    auto got = event_rx_->try_recv();
    if (got) {
      held_.emplace(std::in_place_type<LivePeerEvent>, std::move(*got));
    } else if (got.error() == runtime::ChannelError::kClosed) {
      held_.emplace(std::in_place_type<ChannelEnded>);
    }
  }

  // Waits until an event comes (kept in held_) or the clock may have reached `deadline`.
  asio::awaitable<void> wait_event(MonoTime deadline) {
    auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - now());
    if (left <= std::chrono::steady_clock::duration::zero()) co_return;
    if (deps_.clock_recheck.count() > 0 && left > deps_.clock_recheck) left = deps_.clock_recheck;
    auto got = co_await event_rx_->recv_for(left);
    if (got) {
      held_.emplace(std::in_place_type<LivePeerEvent>, std::move(*got));
    } else if (got.error() == runtime::ChannelError::kClosed) {
      held_.emplace(std::in_place_type<ChannelEnded>);
    }
  }

  asio::awaitable<void> on_event(const LivePeerEvent& event) {
    if (const auto* diag = std::get_if<peer_event::Diag>(&event)) {
      last_diag_ = diag->diag;
    } else if (const auto* answer = std::get_if<peer_event::Answer>(&event)) {
      auto posted = co_await lumetra::post_live_signal(in_.api, session_id_, "answer", json{{"sdp", answer->sdp}});
      if (!posted) kLog.warn("lm-live answer post failed session_id={}: {}", session_id_, posted.error().text);
    } else if (std::holds_alternative<peer_event::Connected>(event)) {
      connected_ = true;
      meter_start_ = now();
      auto posted = co_await lumetra::post_live_view_status(in_.api, session_id_, "active", std::nullopt,
                                                            std::uint64_t{0}, std::string(kIcePathDirect));
      if (!posted) kLog.warn("lm-live active post failed session_id={}: {}", session_id_, posted.error().text);
    } else if (const auto* bytes = std::get_if<peer_event::BytesSent>(&event)) {
      bytes_sent_ = bytes->total;
    } else if (const auto* error = std::get_if<peer_event::Error>(&event)) {
      co_await post_failed(error->message);
      co_await report_peer_outcome(session_id_, camera_id_, "failed", last_diag_, in_.hub);
      outcome_reported_ = true;
      end_reason_ = "peer error: " + error->message;
      stop_ = true;
    } else if (std::holds_alternative<peer_event::Closed>(event)) {
      end_reason_ = "peer closed";
      stop_ = true;
    }
  }

  asio::awaitable<void> poll_round() {
    auto reply = co_await lumetra::fetch_live_signals(in_.api, session_id_, after_seq_);
    if (!reply) {
      ++poll_failures_;
      if (poll_failures_ == 1 || poll_failures_ % kPollWarnEvery == 0) {
        kLog.warn("lm-live signal poll failed session_id={} failures={}: {}", session_id_, poll_failures_,
                  reply.error().text);
      }
      if (poll_failures_ >= knobs_.signal_poll_max_failures) {
        close_peer();
        end_reason_ = fmt::format("{} signal polls failed in a row: {}", poll_failures_, reply.error().text);
        stop_ = true;
      }
      co_return;
    }
    poll_failures_ = 0;
    const json& body = *reply;
    if (const auto signals = body.find("signals"); signals != body.end() && signals->is_array()) {
      for (const json& signal : *signals) forward_signal(signal);
    }
    if (const std::string* status = text_member(body, "session_status");
        status && (*status == "ended" || *status == "failed")) {
      close_peer();
      end_reason_ = "the cloud marked the session " + *status;
      stop_ = true;
    }
  }

  void forward_signal(const json& signal) {
    if (!signal.is_object()) return;
    if (const auto seq = signal_seq(signal); seq && *seq > after_seq_) after_seq_ = *seq;
    const std::string* kind = text_member(signal, "kind");
    const auto payload_at = signal.find("payload");
    const json payload = payload_at == signal.end() ? json(nullptr) : *payload_at;
    if (!kind) return;
    if (*kind == "offer") {
      if (const std::string* sdp = text_member(payload, "sdp")) (void)signal_tx_->send(peer_signal::Offer{*sdp});
    } else if (*kind == "ice") {
      if (const std::string* line = text_member(payload, "candidate")) {
        const std::string_view trimmed = text::trim_white(*line);
        if (!trimmed.empty()) (void)signal_tx_->send(peer_signal::RemoteCandidate{std::string(trimmed)});
      }
    }
  }

  asio::awaitable<void> meter_check() {
    if (!connected_) co_return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - meter_start_).count();
    if (elapsed < 0 || static_cast<std::uint64_t>(elapsed) < knobs_.meter_report_interval_secs) co_return;
    meter_start_ = now();
    (void)co_await lumetra::post_live_view_status(in_.api, session_id_, "active", std::nullopt, bytes_sent_,
                                                  std::string(kIcePathDirect));
  }

  asio::awaitable<void> post_failed(std::string reason) {
    auto posted = co_await lumetra::post_live_view_status(in_.api, session_id_, "failed", std::move(reason),
                                                          bytes_sent_, std::nullopt);
    if (!posted) kLog.debug("lm-live failed post not accepted session_id={}: {}", session_id_, posted.error().text);
  }

  // After the main loop: close the peer, drain its last events unless a failure was reported
  // already, and report the outcome.
  asio::awaitable<void> finish() {
    if (outcome_reported_) {
      close_peer();
      co_return;
    }
    // The deadline is set before the close goes out: all the peer sends in answer falls inside it.
    const auto drain = std::chrono::seconds(deps_.params().peer_diag_drain_timeout_secs);
    const MonoTime deadline = now() + drain;
    close_peer();
    std::optional<std::string> failure;
    std::optional<std::uint64_t> drained_total;
    std::optional<LivePeerDiag> drained_diag;
    for (bool draining = true; draining;) {
      if (!held_) {
        if (now() >= deadline) break;
        co_await wait_event(deadline);
        if (!held_) continue;
      }
      Step got = std::move(*held_);
      held_.reset();
      if (std::holds_alternative<ChannelEnded>(got)) break;
      const auto* event = std::get_if<LivePeerEvent>(&got);
      if (!event) continue;
      if (const auto* diag = std::get_if<peer_event::Diag>(event)) {
        drained_diag = diag->diag;
      } else if (const auto* bytes = std::get_if<peer_event::BytesSent>(event)) {
        drained_total = bytes->total;
      } else if (const auto* error = std::get_if<peer_event::Error>(event)) {
        failure = error->message;
        draining = false;
      } else if (std::holds_alternative<peer_event::Closed>(*event)) {
        draining = false;
      }
    }
    if (drained_total) bytes_sent_ = *drained_total;
    if (drained_diag) last_diag_ = drained_diag;
    if (failure) {
      co_await post_failed(std::move(*failure));
      co_await report_peer_outcome(session_id_, camera_id_, "failed", last_diag_, in_.hub);
    } else {
      co_await report_peer_outcome(session_id_, camera_id_, "closed", last_diag_, in_.hub);
    }
  }

  void close_peer() {
    if (signal_tx_) (void)signal_tx_->send(peer_signal::Close{});
  }

  // Removes the session from the registry and starts its camera ingest's idle grace.
  void release() {
    if (!in_.registry) return;
    LiveRegistry& registry = *in_.registry;
    std::lock_guard lock(registry.mutex);
    registry.session_cameras.erase(session_id_);
    if (auto ingest = registry.camera_ingests.find(camera_id_); ingest != registry.camera_ingests.end()) {
      ingest->second.last_used = registry.clock->mono_now();
    }
  }

  LiveBridgeInputs in_;
  LiveBridgeDeps deps_;
  std::string session_id_;
  std::string camera_id_;
  std::optional<runtime::UnboundedSender<LivePeerSignal>> signal_tx_;
  std::optional<runtime::BoundedReceiver<LivePeerEvent>> event_rx_;
  config::LiveDebugParams knobs_;
  std::chrono::nanoseconds period_{};
  MonoTime next_tick_{};
  MonoTime meter_start_{};
  std::optional<Step> held_;  // an event (or the channel's end) taken but not served yet
  bool last_was_tick_ = false;
  std::uint64_t after_seq_ = 0;
  std::uint64_t bytes_sent_ = 0;
  bool connected_ = false;
  bool outcome_reported_ = false;
  bool stop_ = false;
  std::string end_reason_ = "the peer could not be started";  // for the end's log line
  std::uint32_t poll_failures_ = 0;
  std::optional<LivePeerDiag> last_diag_;
};

}  // namespace

asio::awaitable<void> run_peer_signal_bridge(LiveBridgeInputs inputs, LiveBridgeDeps deps) {
  Bridge bridge(std::move(inputs), std::move(deps));
  co_await bridge.run();
}

std::optional<records::DiagEvent> peer_outcome_event(std::string_view session_id, std::string_view camera_id,
                                                     std::string_view outcome,
                                                     const std::optional<LivePeerDiag>& diag) {
  std::optional<std::string> code = classify_peer_outcome(outcome, diag);
  if (!code) return std::nullopt;
  const std::string text = diag ? format_peer_diag(*diag) : std::string(kNoSnapshot);
  return records::diag_event_warning(
      "lm_live_peer", std::move(*code),
      fmt::format("session={} camera={} outcome={} {}", session_id, camera_id, outcome, text));
}

asio::awaitable<void> report_peer_outcome(std::string session_id, std::string camera_id, std::string outcome,
                                          std::optional<LivePeerDiag> diag, std::shared_ptr<hub::HubState> hub) {
  std::optional<records::DiagEvent> event = peer_outcome_event(session_id, camera_id, outcome, diag);
  if (!event || !hub) co_return;
  const auto part = hub->cloud.get();
  if (!part || !part->submit_diagnostic()) co_return;
  co_await part->submit_diagnostic()(std::move(*event));
}

}  // namespace corvane::live
