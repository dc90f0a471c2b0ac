#pragma once
// The window's forced takeover of the local API port from an older instance of this program that
// did not leave when asked.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/command_router.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::app {

// How long to wait for the port after the old instance was ended: `attempts` tries, each after
// `interval`; past them the service is restarted all the same.
struct PortWait {
  std::chrono::milliseconds interval{500};
  int attempts = 10;
};

// {ok, alreadyRunning} when the service runs; {ok} after ending the old instance, recording it in
// `port_takeover` and starting a new service thread; an error text when the holder is not ours.
boost::asio::awaitable<Result<Json>> cmd_force_takeover_port(std::shared_ptr<hub::HubState> hub, PortWait wait = {});

}  // namespace corvane::app
