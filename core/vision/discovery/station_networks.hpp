#pragma once
// The station's own networks, read from the network adapters: what host scope is judged against.
#include <vector>

#include "core/vision/discovery/host_scope.hpp"

namespace corvane::vision::discovery {

// One entry per IPv4 and IPv6 address of every adapter, in the order the system lists them
// (getifaddrs), loopback and link-local ones included. The prefix is the count of one bits of the
// netmask (the full length when the system gives none). Empty when the list cannot be read.
std::vector<LocalNet> station_networks();

}  // namespace corvane::vision::discovery
