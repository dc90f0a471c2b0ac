#include "core/vision/discovery/ws_discovery.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/timers.hpp"
#include "core/vision/discovery/ws_discovery_receiver.hpp"
#include "core/vision/onvif/onvif_client.hpp"
#include "core/vision/onvif/onvif_scan.hpp"

namespace corvane::vision::discovery {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::string_view kAddressingNs = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr std::string_view kDiscoveryNs = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
constexpr std::string_view kNetworkNs = "http://www.onvif.org/ver10/network/wsdl";
constexpr std::string_view kDiscoveryUrn = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";

// Aborted receivers end at their next wait; this only bounds a runtime that has stopped running.
constexpr std::chrono::seconds kReceiverEndLimit{5};

// A UDP socket bound to one station address, sending multicast out of that address's adapter.
std::shared_ptr<udp::socket> open_socket(const asio::any_io_executor& executor, const IpAddress& address) {
  boost::system::error_code error;
  auto socket = std::make_shared<udp::socket>(executor);
  socket->open(udp::v4(), error);
  if (error) return nullptr;
  asio::ip::address_v4::bytes_type bytes{};
  std::copy_n(address.bytes.begin(), 4, bytes.begin());
  const asio::ip::address_v4 local(bytes);
  socket->bind(udp::endpoint(local, 0), error);
  if (error) return nullptr;
  // Failures of the options leave the system's defaults.
  socket->set_option(asio::ip::multicast::hops(kWsDiscoveryTtl), error);
  // Binding alone does not choose the adapter a multicast datagram leaves by.
  socket->set_option(asio::ip::multicast::outbound_interface(local), error);
  socket->non_blocking(true, error);
  return socket;
}

// Aborts the receivers when the prober's frame goes, however it goes.
struct ReceiverGuard {
  std::vector<runtime::TaskHandle> tasks;
  void abort_all() const {
    for (const auto& task : tasks) task.abort();
  }
  ~ReceiverGuard() { abort_all(); }
};

// One service address of a ProbeMatch, rebuilt as scheme, host, port and path.
struct ServiceAddress {
  std::string url;
  HostPort host;
};

std::optional<ServiceAddress> read_service_address(std::string_view word) {
  const auto separator = word.find("://");
  const std::string_view scheme = separator == std::string_view::npos ? "http" : word.substr(0, separator);
  const std::string_view rest = separator == std::string_view::npos ? word : word.substr(separator + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const auto at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host_port.empty()) return std::nullopt;
  HostPort host = split_host_port(host_port);
  if (host.host.empty()) return std::nullopt;
  // The path runs from the first "/" of the rest to the next "?" or "#" after it; the query, the
  // fragment and the user details are dropped. The first "/" counts wherever it stands, so
  // "http://h?x=/a" gives "/a"; the host and port, which decide the scope, are the authority's.
  std::string_view path;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    const auto path_end = rest.find_first_of("?#", slash);
    path = rest.substr(slash, path_end == std::string_view::npos ? std::string_view::npos : path_end - slash);
  }
  std::string url;
  url.reserve(word.size() + 2);
  url.append(scheme).append("://").append(bracket_ipv6_host(host.host));
  if (host.port) url.append(":").append(std::to_string(*host.port));
  url.append(path);
  return ServiceAddress{std::move(url), std::move(host)};
}

std::optional<WsDiscoveryDevice> read_probe_match(std::string_view element) {
  const auto addresses = xml_element_texts(element, "XAddrs");
  const auto scopes = xml_element_texts(element, "Scopes");
  WsDiscoveryDevice device;
  std::vector<HostPort> hosts;
  for (const std::string_view word : text::words(addresses.empty() ? std::string_view{} : addresses.front())) {
    auto address = read_service_address(word);
    if (!address) continue;
    device.xaddrs.push_back(std::move(address->url));
    const bool known =
        std::any_of(hosts.begin(), hosts.end(), [&](const HostPort& held) { return held.host == address->host.host; });
    if (!known) hosts.push_back(std::move(address->host));
  }
  if (hosts.empty()) return std::nullopt;
  device.host = hosts.front().host;
  device.port = hosts.front().port;
  const std::string_view scope_text = scopes.empty() ? std::string_view{} : scopes.front();
  device.name = scope_value(scope_text, "name");
  device.hardware = scope_value(scope_text, "hardware");
  return device;
}

// The devices of one datagram that may be contacted, merged into the list.
void take_reply(const Datagram& datagram, const std::vector<LocalNet>& nets, std::vector<WsDiscoveryDevice>& devices) {
  const std::string text =
      text::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
  for (auto& device : parse_probe_matches(text)) {
    const auto address = IpAddress::parse(device.host);
    if (!address || classify_host_scope(*address, nets) != HostScope::InScope) continue;
    merge_device(devices, std::move(device));
  }
}

asio::awaitable<void> listen(ReplyQueue& queue, const std::vector<LocalNet>& nets, std::chrono::milliseconds window,
                             std::vector<WsDiscoveryDevice>& devices) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (devices.size() < kMaxDiscoveredDevices && std::chrono::steady_clock::now() < deadline) {
    auto next = co_await runtime::race(queue.receive(), runtime::sleep_until(deadline));
    if (next.index() != 0) break;
    const auto& datagram = std::get<0>(next);
    if (!datagram) break;  // every receiver has ended
    take_reply(*datagram, nets, devices);
  }
}

}  // namespace

std::array<std::string, 4> build_probe_envelopes() {
  return build_probe_envelopes([] { return uuid_v4(); });
}

std::array<std::string, 4> build_probe_envelopes(const std::function<std::string()>& new_uuid) {
  std::array<std::string, 4> envelopes;
  for (std::size_t i = 0; i < kProbeTypes.size(); ++i) {
    envelopes[i] = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<e:Envelope xmlns:e=\"{}\" xmlns:w=\"{}\" xmlns:d=\"{}\" xmlns:dn=\"{}\" xmlns:tds=\"{}\">"
        "<e:Header><w:MessageID>uuid:{}</w:MessageID><w:To>{}</w:To><w:Action>{}/Probe</w:Action></e:Header>"
        "<e:Body><d:Probe><d:Types>{}</d:Types></d:Probe></e:Body></e:Envelope>",
        kSoapEnvelopeNs, kAddressingNs, kDiscoveryNs, kNetworkNs, kDeviceNs, new_uuid(), kDiscoveryUrn, kDiscoveryNs,
        kProbeTypes[i]);
  }
  return envelopes;
}

std::vector<WsDiscoveryDevice> parse_probe_matches(std::string_view reply) {
  std::vector<WsDiscoveryDevice> devices;
  std::size_t pos = 0;
  while (const auto tag = next_xml_tag(reply, pos)) {
    pos = tag->close + 1;
    if (tag->markup || tag->self_closing || tag->local != "ProbeMatch") continue;
    std::string closing;
    closing.reserve(tag->qualified.size() + 3);
    closing.append("</").append(tag->qualified).append(">");
    const auto end = reply.find(closing, pos);
    if (end == std::string_view::npos) break;  // unclosed: nothing after it is read
    pos = end + closing.size();
    if (auto device = read_probe_match(reply.substr(tag->open, pos - tag->open))) {
      merge_device(devices, std::move(*device));
    }
  }
  return devices;
}

void merge_device(std::vector<WsDiscoveryDevice>& list, WsDiscoveryDevice device) {
  const auto held =
      std::find_if(list.begin(), list.end(), [&](const WsDiscoveryDevice& d) { return d.host == device.host; });
  if (held == list.end()) {
    list.push_back(std::move(device));
    return;
  }
  for (auto& address : device.xaddrs) {
    if (std::find(held->xaddrs.begin(), held->xaddrs.end(), address) == held->xaddrs.end()) {
      held->xaddrs.push_back(std::move(address));
    }
  }
  if (!held->name) held->name = std::move(device.name);
  if (!held->hardware) held->hardware = std::move(device.hardware);
}

asio::awaitable<std::vector<WsDiscoveryDevice>> ws_discovery_probe(std::vector<LocalNet> nets,
                                                                   WsDiscoveryTimings timings) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<udp::socket>> sockets;
  for (const auto& net : nets) {
    if (!net.address.is_v4()) continue;
    if (auto socket = open_socket(executor, net.address)) sockets.push_back(std::move(socket));
  }
  if (sockets.empty()) co_return std::vector<WsDiscoveryDevice>{};

  const udp::endpoint group(asio::ip::make_address_v4(kWsDiscoveryGroup), kWsDiscoveryPort);
  const auto envelopes = build_probe_envelopes();
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    for (const auto& socket : sockets) {
      // A failed send only means no answer from that adapter.
      (void)co_await socket->async_send_to(asio::buffer(envelopes[i]), group, asio::as_tuple(asio::use_awaitable));
    }
    if (i + 1 < envelopes.size()) co_await runtime::pause_for(timings.probe_pause);
  }

  ReplyQueue queue(executor);
  ReceiverGuard receivers;
  {
    ReplyQueue::Sender own = queue.sender();
    for (auto& socket : sockets) {
      receivers.tasks.push_back(
          runtime::TaskHandle::spawn(executor, ws_discovery_receive_task(std::move(socket), own)));
    }
    sockets.clear();
  }  // the receivers hold the only senders now

  std::vector<WsDiscoveryDevice> devices;
  std::exception_ptr stopped;
  try {
    co_await listen(queue, nets, timings.listen_window, devices);
  } catch (...) {
    stopped = std::current_exception();
  }
  // Abandoned or done: the receivers end and their sockets close before this call ends.
  receivers.abort_all();
  co_await asio::this_coro::reset_cancellation_state();
  for (const auto& task : receivers.tasks) (void)co_await task.wait_ended(kReceiverEndLimit);
  if (stopped) std::rethrow_exception(stopped);
  if (devices.size() > kMaxDiscoveredDevices) devices.resize(kMaxDiscoveredDevices);
  co_return devices;
}

}  // namespace corvane::vision::discovery
