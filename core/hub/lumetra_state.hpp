#pragma once
// The Lumetra feature's wake-ups (hub::HubState::lumetra): the two its loops wait on besides their
// timers. It sits below the areas that wake them (the roster pass, the sync signals) so they can
// reach it; the recorder's own working state is the runtime (core/lumetra/runtime.hpp).
//
// Threading: the wake-ups may be notified and awaited from any thread.
#include "core/runtime/notify.hpp"

namespace corvane::lumetra {

struct LumetraState {
  // The camera roster and discovery cycle runs a round early when woken.
  runtime::Notify lumetra_registry_wake;
  // The Lumetra live manager runs its claim round early when woken.
  runtime::Notify lumetra_live_wake;
};

}  // namespace corvane::lumetra
