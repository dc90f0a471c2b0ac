#pragma once
// The remote-upgrade commands' shared record (hub::HubState::upgrade_commands): for now the wake-up
// of the upgrade command loop, which the sync signals give; the command loop and the in-app
// updater add their shared fields here.
//
// Threading: the wake-up may be notified and awaited from any thread.
#include "core/runtime/notify.hpp"

namespace corvane::cloud {

class UpgradeCommands {
 public:
  // The upgrade command loop runs its next round at once when woken.
  runtime::Notify upgrade_wake;
};

}  // namespace corvane::cloud
