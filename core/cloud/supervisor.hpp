#pragma once
// Keeps a background loop of the cloud link alive for the life of the process: the loop runs as a
// task of its own, and every time it ends the end is counted, logged at ERROR and sent as a
// diagnostic event, and a fresh instance starts after a fixed pause (5 s). A loop that returns or
// is cancelled ends with TASK_EXITED; an exception escaping it is TASK_PANICKED.
//
// Threading: the supervisor and its instances run on the executor given (the cloud sync runtime).
// The restart counts are the hub state's (core/hub/supervised_restarts.hpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/hub/hub_state.hpp"
#include "core/hub/supervised_restarts.hpp"

namespace corvane::cloud {

inline constexpr std::string_view kTaskExited = "TASK_EXITED";
inline constexpr std::string_view kTaskPanicked = "TASK_PANICKED";

// Makes one instance of a supervised loop; each instance gets its own handle on the hub state.
using SupervisedLoop = std::function<boost::asio::awaitable<void>(std::shared_ptr<hub::HubState>)>;

struct SupervisorOptions {
  // Between an end and the next start. Log and event texts say "5s" whatever it is.
  std::chrono::steady_clock::duration pause = std::chrono::seconds{5};
};

// Starts the supervisor of `name` on `executor` and returns at once; the first instance starts
// without delay. Diagnostic events go to the submit function of the hub state's cloud part (none
// set: the ERROR line only). The name enters the restart table with 0.
void spawn_supervised(const boost::asio::any_io_executor& executor, std::shared_ptr<hub::HubState> hub,
                      std::string name, SupervisedLoop loop, SupervisorOptions options = {});

// Restarts of each supervised name so far on this hub.
SupervisedRestarts::Counts supervised_restart_counts_for_tests(const hub::HubState& hub);
// Restarts of one name; 0 for a name never supervised.
std::uint64_t supervised_restart_count_for_tests(const hub::HubState& hub, std::string_view name);

}  // namespace corvane::cloud
