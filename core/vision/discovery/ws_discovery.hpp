#pragma once
// Finding ONVIF cameras and recorders on the station's own networks by WS-Discovery: Probe
// messages multicast from every IPv4 address of the station, ProbeMatch replies read during a fixed
// window, devices kept only when their address lies inside one of the station's networks, repeated
// answers of one device merged, at most 64 devices.
//
// The prober logs nothing and never fails: an empty list stands both for "nothing found" and for
// "nothing could be sent".
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/vision/discovery/host_scope.hpp"

namespace corvane::vision::discovery {

struct WsDiscoveryDevice {
  std::string host;                 // of the first usable service address, without brackets; the device's identity
  std::vector<std::string> xaddrs;  // rebuilt service addresses, first appearance order, no repeats
  std::optional<std::string> name;
  std::optional<std::string> hardware;
  std::optional<std::uint16_t> port;  // of the first usable service address, when it names one

  bool operator==(const WsDiscoveryDevice&) const = default;
};

inline constexpr std::string_view kWsDiscoveryGroup = "239.255.255.250";
inline constexpr std::uint16_t kWsDiscoveryPort = 3702;
inline constexpr std::uint8_t kWsDiscoveryTtl = 2;
inline constexpr std::array<std::string_view, 4> kProbeTypes = {"dn:NetworkVideoTransmitter", "tds:Device",
                                                                "dn:NetworkVideoTransmitter", "tds:Device"};
inline constexpr std::size_t kMaxDiscoveredDevices = 64;

struct WsDiscoveryTimings {
  std::chrono::milliseconds probe_pause{400};     // after each probe but the last
  std::chrono::milliseconds listen_window{3500};  // from the start of the receivers
};

// Sends the four probes from a socket on every IPv4 address of `nets` (IPv6 entries send nothing)
// and collects the in-scope devices that answer. Returns at once with an empty list when no IPv4
// socket can be opened. Abandoning the call (cancelling it) ends its receivers and closes its sockets
// before the cancellation goes on.
boost::asio::awaitable<std::vector<WsDiscoveryDevice>> ws_discovery_probe(std::vector<LocalNet> nets,
                                                                          WsDiscoveryTimings timings = {});

// The four Probe texts, one per entry of kProbeTypes, each with a fresh "uuid:" MessageID from
// `new_uuid` (version 4 UUIDs from the kernel by default; tests fix them).
std::array<std::string, 4> build_probe_envelopes();
std::array<std::string, 4> build_probe_envelopes(const std::function<std::string()>& new_uuid);

// The devices of one reply, read by substring scanning (no XML parser); repeated hosts merged.
std::vector<WsDiscoveryDevice> parse_probe_matches(std::string_view reply);

// Adds `device` to `list`: a new host goes to the end; a known one gains the addresses it lacks (in
// the new device's order) and a name or hardware it has none of; its host and port stay.
void merge_device(std::vector<WsDiscoveryDevice>& list, WsDiscoveryDevice device);

}  // namespace corvane::vision::discovery
