#pragma once
// The Lumetra feature's wake-ups (hub::HubState::lumetra): the two its loops wait on besides their
// timers; and whether this hub's live-session claim loop has been started. It sits below the areas that wake them (the
// roster pass, the sync signals) so they can reach it; the recorder's own working state is the runtime
// (core/lumetra/shared_state/runtime.hpp).
//
// Threading: the wake-ups may be notified and awaited from any thread or task; the flag is changed
// only by exchange.
#include <atomic>
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/notify.hpp"

namespace corvane::lumetra {

struct LumetraState {
  // The camera roster and discovery cycle runs a round early when woken.
  runtime::Notify lumetra_registry_wake;
  // The Lumetra live manager runs its claim round early when woken.
  runtime::Notify lumetra_live_wake;
  // Set by the first supervisor run on this hub that starts the live-session claim loop.
  std::atomic<bool> live_manager_started{false};

  // The waits between two passes: true when woken (also by a wake-up that came while nobody
  // waited, which is consumed), false when the timer ran out first.
  boost::asio::awaitable<bool> lumetra_roster_helper_for_tests(std::chrono::steady_clock::duration timeout) {
    return lumetra_registry_wake.wait_for(timeout);
  }
  boost::asio::awaitable<bool> lumetra_live_helper(std::chrono::steady_clock::duration timeout) {
    return lumetra_live_wake.wait_for(timeout);
  }
};

}  // namespace corvane::lumetra
