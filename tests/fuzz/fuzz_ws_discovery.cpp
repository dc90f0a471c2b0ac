// WS-Discovery ProbeMatch replies on arbitrary text: every device has a host that names its first
// service address, hosts are unique after merging, a port stands right after that host, scope
// values carry no "%20", and valid UTF-8 in gives valid UTF-8 out (the devices go on into JSON).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/text.hpp"
#include "core/vision/discovery/host_scope.hpp"
#include "core/vision/discovery/ws_discovery.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::vision::discovery;
  const std::string_view reply = fuzz::as_text(data, size);
  const bool valid = corvane::text::is_valid_utf8(reply);
  const auto devices = parse_probe_matches(reply);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& device = devices[i];
    FUZZ_CHECK(!device.host.empty(), "a device has a host");
    FUZZ_CHECK(!device.xaddrs.empty(), "a device has an address");
    for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(devices[j].host != device.host, "hosts are merged");
    const std::string& first = device.xaddrs.front();
    const auto separator = first.find("://");
    FUZZ_CHECK(separator != std::string::npos, "an address is rebuilt with a scheme");
    std::string authority = bracket_ipv6_host(device.host);
    if (device.port) authority += ":" + std::to_string(*device.port);
    FUZZ_CHECK(std::string_view(first).substr(separator + 3).starts_with(authority),
               "the first address names the device's host and port");
    for (const auto* scope : {&device.name, &device.hardware}) {
      if (*scope) FUZZ_CHECK((*scope)->find("%20") == std::string::npos, "%20 is decoded");
    }
    if (valid) {
      FUZZ_CHECK(corvane::text::is_valid_utf8(device.host), "valid in, valid out");
      for (const auto& address : device.xaddrs)
        FUZZ_CHECK(corvane::text::is_valid_utf8(address), "valid in, valid out");
      if (device.name) FUZZ_CHECK(corvane::text::is_valid_utf8(*device.name), "valid in, valid out");
      if (device.hardware) FUZZ_CHECK(corvane::text::is_valid_utf8(*device.hardware), "valid in, valid out");
    }
  }
  return 0;
}
