/*
 * Carries a browser's grant request from admission to the operator's answer. begin_local_confirm
 * admits one pending grant at a time and limits how often an origin may ask;
 * await_local_confirm_answer then registers a sender under the origin and polls its channel, and
 * resolve_browser_grant takes that sender out and answers through it. The request time returned on
 * admission identifies the request and must be passed on to the wait. The mutexes of local_confirm
 * and grant_responders are taken one after the other, never nested.
 */
#include "core/ws/local_confirm.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging/logging.hpp"
#include "core/ws/pairing_state.hpp"

namespace corvane::ws {
namespace {

const logging::Logger kLog{"corvane_core::ws::local_confirm"};

// How often a waiting request looks at the clock and its channel. The clock may be a test clock
// that nothing announces moving, so the wait polls instead of sleeping to the deadline.
constexpr std::chrono::milliseconds kPollSlice{50};

// Cuts fractions off and turns negative spans into 0: 59.9 s gives 59, -3 s gives 0.
std::int64_t whole_seconds(std::chrono::nanoseconds span) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

// One answer channel: written once by the window, read by the waiting request.
struct AnswerChannel {
  std::mutex mutex;
  std::optional<bool> answer;
  bool closed = false;

  void send(bool allow) {
    std::lock_guard lock(mutex);
    // The first answer stands; a second one, or one after closing, changes nothing.
    if (!answer && !closed) answer = allow;
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
  }
  std::optional<GrantAnswer> outcome() {
    std::lock_guard lock(mutex);
    // The answer is looked at before closed, because a sender is dropped soon after it has
    // answered and then both are set. The other order could report an answered request as closed.
    if (answer) return *answer ? GrantAnswer::kAllow : GrantAnswer::kDeny;
    if (closed) return GrantAnswer::kClosed;
    return std::nullopt;
  }
};

// The sending end; when its last copy goes without having sent, the channel is closed.
struct SenderCore {
  std::shared_ptr<AnswerChannel> channel;
  explicit SenderCore(std::shared_ptr<AnswerChannel> c) : channel(std::move(c)) {}
  // Not copyable, since the destructor of a copy would close the channel while the original is
  // still in use.
  SenderCore(const SenderCore&) = delete;
  SenderCore& operator=(const SenderCore&) = delete;
  ~SenderCore() { channel->close(); }
};

struct GrantSender {
  // std::function requires a copyable callable, so copies share one core and the channel closes
  // only with the last of them.
  std::shared_ptr<SenderCore> core;
  void operator()(bool allow) const { core->channel->send(allow); }
};

bool is_sender_of(const GrantResponder& responder, const AnswerChannel* channel) {
  // target gives null for an empty responder or one holding another callable type; such an entry
  // counts as not ours.
  const GrantSender* sender = responder.target<GrantSender>();
  return sender != nullptr && sender->core->channel.get() == channel;
}

void clear_own_pending(hub::HubState& state, std::string_view origin, MonoTime requested_at) {
  state.pairing().local_confirm.with([&](LocalConfirmState& confirm) {
    // The time is compared as well as the origin, so a finished request does not clear a newer one
    // from the same origin.
    if (confirm.pending && confirm.pending->origin == origin && confirm.pending->requested_at == requested_at) {
      confirm.pending.reset();
    }
  });
}

// Removes the request's channel (when still its own) and its pending grant, once.
class WaitCleanup {
 public:
  WaitCleanup(std::shared_ptr<hub::HubState> state, std::string origin, MonoTime requested_at,
              const AnswerChannel* channel)
      : state_(std::move(state)), origin_(std::move(origin)), requested_at_(requested_at), channel_(channel) {}
  WaitCleanup(const WaitCleanup&) = delete;
  WaitCleanup& operator=(const WaitCleanup&) = delete;
  // Covers the ways out that skip the explicit run(), such as an exception or the coroutine being
  // destroyed while suspended.
  ~WaitCleanup() { run(); }

  void run() {
    if (done_) return;
    done_ = true;
    // Destroyed outside the mutex: dropping a sender closes its channel.
    GrantResponder removed;
    state_->pairing().grant_responders.with([&](auto& responders) {
      const auto it = responders.find(origin_);
      if (it != responders.end() && is_sender_of(it->second, channel_)) {
        removed = std::move(it->second);
        responders.erase(it);
      }
    });
    clear_own_pending(*state_, origin_, requested_at_);
  }

 private:
  std::shared_ptr<hub::HubState> state_;
  std::string origin_;
  MonoTime requested_at_;
  // Used only as an identity to compare, never dereferenced. The waiting coroutine keeps the
  // channel alive longer than this object, so the address cannot be reused meanwhile.
  const AnswerChannel* channel_;
  bool done_ = false;
};

// Room for one more origin: the origins none of whose requests counts any more go, then, while
// the table is full, the one whose last request is oldest.
template <class OutOfWindow>
void forget_idle_origins(LocalConfirmState& confirm, MonoTime now, const OutOfWindow& out_of_window) {
  for (auto it = confirm.request_times.begin(); it != confirm.request_times.end();) {
    std::erase_if(it->second, out_of_window);
    const auto last = confirm.last_request.find(it->first);
    // An origin still cooling down is kept even with no counted requests, as forgetting it would
    // end its cooldown early.
    const bool cooling = last != confirm.last_request.end() && now - last->second < confirm.cooldown;
    if (!it->second.empty() || cooling) {
      ++it;
      continue;
    }
    if (last != confirm.last_request.end()) confirm.last_request.erase(last);
    it = confirm.request_times.erase(it);
  }
  while (confirm.request_times.size() >= kGrantOriginsRemembered) {
    const auto oldest = std::min_element(confirm.last_request.begin(), confirm.last_request.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    // Without this exit, an empty last_request would lead to dereferencing end().
    if (oldest == confirm.last_request.end()) break;
    // Erased first, because the key is read from the entry that the next line destroys.
    confirm.request_times.erase(oldest->first);
    confirm.last_request.erase(oldest);
  }
}

}  // namespace

LocalConfirmStart begin_local_confirm(LocalConfirmState& confirm, std::string_view origin, std::string_view org_id,
                                      std::string_view org_name, MonoTime now) {
  if (confirm.pending) {
    // Whole seconds are compared, so a pending grant blocks others at 59.9 s and gives way at 60
    // s.
    if (whole_seconds(now - confirm.pending->requested_at) > 59) {
      confirm.pending.reset();
    } else {
      return {LocalConfirmVerdict::kBusy};
    }
  }
  const std::string key(origin);
  if (const auto last = confirm.last_request.find(key); last != confirm.last_request.end()) {
    const auto elapsed = now - last->second;
    if (elapsed < confirm.cooldown) {
      const std::int64_t left = whole_seconds(confirm.cooldown - elapsed);
      // At least 1 is reported: 0.5 s left would be cut to 0, which would read as no wait at all.
      return {LocalConfirmVerdict::kWait, std::max<std::int64_t>(left, 1)};
    }
  }
  const auto out_of_window = [&](MonoTime at) { return whole_seconds(now - at) >= whole_seconds(kGrantRequestWindow); };
  // Only an origin not yet in the table needs room made; this must come before operator[] below
  // adds it.
  if (!confirm.request_times.contains(key)) forget_idle_origins(confirm, now, out_of_window);
  std::vector<MonoTime>& times = confirm.request_times[key];
  std::erase_if(times, out_of_window);
  // The refusals up to here record no time, so asking again too early does not lengthen the
  // cooldown.
  if (times.size() >= kGrantRequestsPerWindow) return {LocalConfirmVerdict::kTooFrequent};

  times.push_back(now);
  confirm.last_request.insert_or_assign(key, now);
  confirm.pending = PendingBrowserGrant{key, std::string(org_id), std::string(org_name), now};
  return {LocalConfirmVerdict::kAccepted, 0, now};
}

LocalConfirmStart begin_local_confirm(hub::HubState& state, std::string_view origin, std::string_view org_id,
                                      std::string_view org_name) {
  return state.pairing().local_confirm.with([&](LocalConfirmState& confirm) {
    // The clock is read under the mutex, so a caller that had to wait for it does not bring a time
    // older than the request admitted before it.
    return begin_local_confirm(confirm, origin, org_id, org_name, state.clock().mono_now());
  });
}

void clear_pending_grant(LocalConfirmState& confirm, std::string_view origin) {
  // Matches by origin alone, so it drops that origin's pending grant whichever request made it.
  if (confirm.pending && confirm.pending->origin == origin) confirm.pending.reset();
}

void clear_pending_grant(hub::HubState& state, std::string_view origin) {
  state.pairing().local_confirm.with([&](LocalConfirmState& confirm) { clear_pending_grant(confirm, origin); });
}

std::optional<PendingGrantView> pending_browser_grant(const LocalConfirmState& confirm, MonoTime now) {
  if (!confirm.pending) return std::nullopt;
  const auto elapsed = now - confirm.pending->requested_at;
  // An expired grant is only hidden here; removing it is left to the wait's cleanup or the next
  // begin_local_confirm.
  if (elapsed >= kGrantConfirmWindow) return std::nullopt;
  const std::int64_t left = whole_seconds(kGrantConfirmWindow - elapsed);
  const PendingBrowserGrant& grant = *confirm.pending;
  return PendingGrantView{grant.origin, grant.org_id, grant.org_name, std::max<std::int64_t>(left, 1)};
}

std::optional<PendingGrantView> pending_browser_grant(hub::HubState& state) {
  return state.pairing().local_confirm.with(
      [&](const LocalConfirmState& confirm) { return pending_browser_grant(confirm, state.clock().mono_now()); });
}

Status resolve_browser_grant(hub::HubState& state, std::string_view origin, bool allow) {
  GrantResponder responder;
  state.pairing().grant_responders.with([&](auto& responders) {
    const auto it = responders.find(std::string(origin));
    if (it == responders.end()) return;
    // Taking the sender out means one answer per registration: a second call for the origin finds
    // nothing and fails. The pending grant stays until the waiting request sees the answer and
    // cleans up.
    responder = std::move(it->second);
    responders.erase(it);
  });
  if (!responder) return fail(std::string(kNoGrantWaitingMessage));
  responder(allow);
  kLog.info("本地确认决议：origin={} allow={}（补授本地直授 B2）", origin, allow ? "true" : "false");
  return ok();
}

boost::asio::awaitable<GrantAnswer> await_local_confirm_answer(std::shared_ptr<hub::HubState> state, std::string origin,
                                                               MonoTime requested_at) {
  auto channel = std::make_shared<AnswerChannel>();
  // Replaced outside the mutex: dropping an earlier sender ends its request as closed.
  GrantResponder replaced;
  GrantSender sender{std::make_shared<SenderCore>(channel)};
  state->pairing().grant_responders.with([&](auto& responders) {
    GrantResponder& slot = responders[origin];
    // The sender is moved, so the map ends up with the only reference. One left in this coroutine
    // would keep the channel open after the entry is replaced.
    replaced = std::exchange(slot, GrantResponder(std::move(sender)));
  });
  // Dropped now and not at the end of the coroutine, so the earlier request learns at its next
  // poll that it was replaced.
  replaced = nullptr;
  WaitCleanup cleanup(state, origin, requested_at, channel.get());

  // Counted from admission, so time spent before this wait began uses up part of the window.
  const MonoTime deadline = requested_at + kGrantConfirmWindow;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  GrantAnswer answer = GrantAnswer::kTimeout;
  for (;;) {
    // Checked before the deadline, so an answer that arrives during the last sleep still wins over
    // the timeout.
    if (const auto outcome = channel->outcome()) {
      answer = *outcome;
      break;
    }
    const MonoTime now = state->clock().mono_now();
    if (now >= deadline) break;
    // With 20 ms left it sleeps 20 ms, not the full slice, and so does not overrun the deadline by
    // design.
    timer.expires_after(std::min<std::chrono::nanoseconds>(deadline - now, kPollSlice));
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  // After a timeout this removes the sender, so a late resolve_browser_grant reports that no grant
  // is waiting.
  cleanup.run();
  co_return answer;
}

}  // namespace corvane::ws
