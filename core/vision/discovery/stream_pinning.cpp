#include "core/vision/discovery/stream_pinning.hpp"

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/text.hpp"
#include "core/runtime/run_on.hpp"
#include "core/runtime/task_handle.hpp"

namespace corvane::vision::discovery {

namespace asio = boost::asio;

namespace {

IpAddress from_asio(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return IpAddress::v4(b[0], b[1], b[2], b[3]);
  }
  return IpAddress::v6(address.to_v6().to_bytes());
}

bool allowed_scheme(std::string_view scheme) {
  return text::ascii_iequal(scheme, "rtsp") || text::ascii_iequal(scheme, "rtsps");
}

}  // namespace

asio::awaitable<Result<std::vector<IpAddress>>> SystemHostResolver::resolve(std::string host) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const auto results = co_await resolver.async_resolve(host, "0", asio::ip::tcp::resolver::numeric_service,
                                                       asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  std::vector<IpAddress> out;
  for (const auto& entry : results) out.push_back(from_asio(entry.endpoint().address()));
  co_return out;
}

asio::awaitable<std::optional<std::vector<IpAddress>>> resolve_in_scope_addresses(
    std::string host, std::vector<LocalNet> nets, std::shared_ptr<HostResolver> resolver,
    std::chrono::milliseconds limit) {
  if (const auto literal = IpAddress::parse(host)) {
    if (classify_host_scope(*literal, nets) != HostScope::InScope) co_return std::nullopt;
    co_return std::vector<IpAddress>{*literal};
  }
  if (!resolver) co_return std::nullopt;
  // A lookup blocks a resolver thread and cannot be called back: it runs as a task of its own, and
  // at the limit it is asked to stop and its answer, should one come, is dropped.
  auto answer = std::make_shared<std::optional<Result<std::vector<IpAddress>>>>();
  auto lookup = [](std::shared_ptr<HostResolver> resolver, std::string host,
                   std::shared_ptr<std::optional<Result<std::vector<IpAddress>>>> answer) -> asio::awaitable<void> {
    auto got = co_await resolver->resolve(std::move(host));
    answer->emplace(std::move(got));
  };
  const auto task = runtime::TaskHandle::spawn(runtime::inner_executor(co_await asio::this_coro::executor),
                                               lookup(resolver, host, answer));
  if (!co_await task.wait_ended(limit)) {
    task.abort();
    co_return std::nullopt;
  }
  // The task has ended and nothing else writes the answer.
  if (!answer->has_value() || !**answer) co_return std::nullopt;
  const std::vector<IpAddress>& found = ***answer;
  if (found.empty()) co_return std::nullopt;
  std::vector<IpAddress> kept;
  for (const auto& address : found) {
    if (classify_host_scope(address, nets) != HostScope::InScope) co_return std::nullopt;
    if (std::find(kept.begin(), kept.end(), address) == kept.end()) kept.push_back(address);
  }
  co_return kept;
}

asio::awaitable<std::optional<std::string>> pin_stream_host(std::string uri, std::vector<LocalNet> nets,
                                                            std::shared_ptr<HostResolver> resolver,
                                                            std::chrono::milliseconds limit) {
  const auto sep = uri.find("://");
  if (sep == std::string::npos) co_return std::nullopt;
  const std::string scheme = uri.substr(0, sep);
  if (!allowed_scheme(scheme)) co_return std::nullopt;
  const std::string_view rest = std::string_view(uri).substr(sep + 3);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  const auto at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  const HostPort split = split_host_port(host_port);
  if (split.host.empty()) co_return std::nullopt;
  const auto addresses = co_await resolve_in_scope_addresses(split.host, std::move(nets), std::move(resolver), limit);
  if (!addresses) co_return std::nullopt;
  std::string pinned = scheme + "://" + bracket_ipv6_host(addresses->front().text());
  if (split.port) pinned += ":" + std::to_string(*split.port);
  co_return pinned + path;
}

}  // namespace corvane::vision::discovery
