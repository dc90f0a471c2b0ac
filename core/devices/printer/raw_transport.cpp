#include "core/devices/printer/raw_transport.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/base/exception_text.hpp"
#include "core/devices/printer/usb_printer.hpp"
#include "core/net/tcp_cloexec.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/race.hpp"

namespace corvane::devices {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct ConnectOutcome {
  enum class Kind { Connected, Failed, TimedOut };
  Kind kind = Kind::Connected;
  std::string error;
};

// Empty on success, the system's error text otherwise.
asio::awaitable<std::string> resolve_and_connect(tcp::socket& socket, std::string host, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (resolve_error) co_return resolve_error.message();
  const boost::system::error_code connect_error = co_await net::connect(socket, endpoints);
  if (connect_error) co_return connect_error.message();
  co_return std::string();
}

asio::awaitable<ConnectOutcome> connect_within(tcp::socket& socket, const PrinterAddress& target,
                                               std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto connecting = resolve_and_connect(socket, target.host, target.port);
  auto waiting = timer.async_wait(kTuple);
  auto outcome = co_await runtime::race(std::move(connecting), std::move(waiting));
  if (outcome.index() == 1) co_return ConnectOutcome{ConnectOutcome::Kind::TimedOut, {}};
  std::string error = std::get<0>(std::move(outcome));
  if (!error.empty()) co_return ConnectOutcome{ConnectOutcome::Kind::Failed, std::move(error)};
  co_return ConnectOutcome{};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs the open step on the blocking pool; a task that throws becomes Io.
asio::awaitable<PrintResultOf<OpenedUsbPrinter>> open_on_pool(const config::PrinterEntry& printer,
                                                              const PrinterContext& context) {
  auto open_step = [printer, context]() { return open_usb_printer(printer, context); };
  std::exception_ptr failure;
  try {
    co_return co_await runtime::run_blocking(std::move(open_step));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(PrintError::io(fmt::format("USB 任务异常: {}", exception_text(failure))));
}

// One bulk OUT transfer on the blocking pool; a task that throws ends as an error of kind "Unknown".
asio::awaitable<UsbTransfer> write_on_pool(std::shared_ptr<UsbDevice> device, std::uint8_t endpoint,
                                           std::shared_ptr<const std::string> data, std::chrono::milliseconds limit) {
  auto transfer = [device, endpoint, data, limit]() { return device->bulk_out(endpoint, as_bytes(*data), limit); };
  try {
    co_return co_await runtime::run_blocking(std::move(transfer));
  } catch (...) {
    // A fault in the transfer is an error outcome like any other, below.
  }
  co_return UsbTransfer{UsbTransfer::Outcome::Error, "Unknown", {}};
}

asio::awaitable<UsbTransfer> read_on_pool(std::shared_ptr<UsbDevice> device, std::uint8_t endpoint,
                                          std::chrono::milliseconds limit) {
  auto transfer = [device, endpoint, limit]() { return device->bulk_in(endpoint, kStatusReadBytes, limit); };
  try {
    co_return co_await runtime::run_blocking(std::move(transfer));
  } catch (...) {
    // A fault in the transfer is an error outcome like any other, below.
  }
  co_return UsbTransfer{UsbTransfer::Outcome::Error, "Unknown", {}};
}

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(std::span<const std::uint8_t> bytes) {
  std::size_t begin = 0;
  std::size_t end = bytes.size();
  while (begin < end && is_space(bytes[begin])) ++begin;
  while (end > begin && is_space(bytes[end - 1])) --end;
  return std::string(reinterpret_cast<const char*>(bytes.data()) + begin, end - begin);
}

asio::awaitable<PrinterStatus> network_status(const config::PrinterEntry& printer, const PrinterContext& context) {
  auto target = parse_printer_address(printer.address);
  if (!target) co_return PrinterStatus::Unknown;
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connected = co_await connect_within(socket, *target, context.limits.status_connect);
  if (connected.kind != ConnectOutcome::Kind::Connected) co_return PrinterStatus::Offline;
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(kHostStatusCommand), kTuple);
  if (write_error || written == 0) co_return PrinterStatus::Offline;

  std::vector<std::uint8_t> reply(kStatusReadBytes);
  asio::steady_timer timer(co_await asio::this_coro::executor, context.limits.status_read);
  auto reading = socket.async_read_some(asio::buffer(reply), kTuple);
  auto outcome = co_await runtime::race(std::move(reading), timer.async_wait(kTuple));
  if (outcome.index() == 1) co_return PrinterStatus::Unknown;
  auto [read_error, count] = std::get<0>(outcome);
  if (read_error && read_error != asio::error::eof) co_return PrinterStatus::Unknown;
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return parse_host_status_reply(std::span<const std::uint8_t>(reply.data(), read_error ? 0 : count));
}

asio::awaitable<PrintResultOf<PrinterStatus>> usb_status_query(const config::PrinterEntry& printer,
                                                               const PrinterContext& context, const std::string& tag) {
  auto opened = co_await open_on_pool(printer, context);
  if (!opened) co_return std::unexpected(opened.error());
  if (!opened->in_endpoint) co_return std::unexpected(PrintError::usb_failed("未找到 bulk IN 端点"));
  const std::uint8_t out = opened->out_endpoint;
  const std::uint8_t in = *opened->in_endpoint;
  detail::log_line(context, fmt::format("{} usb status 写 ~HS: OUT=0x{:02x} IN=0x{:02x}", tag, out, in));

  auto command = std::make_shared<const std::string>(kHostStatusCommand);
  auto sent = co_await write_on_pool(opened->device, out, command, context.limits.status_usb_write);
  if (sent.outcome == UsbTransfer::Outcome::Error)
    co_return std::unexpected(PrintError::io(fmt::format("发送 ~HS 失败: {}", sent.error)));
  if (sent.outcome == UsbTransfer::Outcome::TimedOut) co_return std::unexpected(PrintError::timeout());
  detail::log_line(context, fmt::format("{} usb status ~HS 已写，开始读响应", tag));

  auto received = co_await read_on_pool(opened->device, in, context.limits.status_read);
  if (received.outcome == UsbTransfer::Outcome::Error)
    co_return std::unexpected(PrintError::io(fmt::format("读取状态失败: {}", received.error)));
  if (received.outcome == UsbTransfer::Outcome::TimedOut) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(context.limits.status_read).count();
    detail::log_line(context, fmt::format("{} usb status 读响应超时（{}s），按 Unknown 处理", tag, seconds));
    co_return PrinterStatus::Unknown;
  }
  const PrinterStatus state = parse_host_status_reply(std::string_view(received.data));
  detail::log_line(context, fmt::format("{} usb status 读到 {} 字节，解析结果={}", tag, received.data.size(),
                                        printer_status_text(state)));
  co_return state;
}

}  // namespace

std::int64_t elapsed_ms(const Clock& clock, MonoTime since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - since).count();
}

PrintResultOf<PrinterAddress> parse_printer_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return PrinterAddress{std::string(address), kDefaultRawPort};
  auto invalid = [&] { return std::unexpected(PrintError::bad_address(fmt::format("地址端口非法: {}", address))); };
  std::string_view port = address.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return invalid();
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return invalid();
  }
  return PrinterAddress{std::string(address.substr(0, colon)), static_cast<std::uint16_t>(value)};
}

asio::awaitable<PrintResult> send_raw_network(config::PrinterEntry printer, std::string data, std::uint32_t copies,
                                              PrinterContext context) {
  auto target = parse_printer_address(printer.address);
  if (!target) co_return std::unexpected(target.error());
  const std::string tag = printer_log_tag(printer);
  auto log = [&context](std::string line) { detail::log_line(context, line); };

  log(fmt::format("{} network 连接目标: {}:{}（address={}），开始 connect", tag, target->host, target->port,
                  printer.address));
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connected = co_await connect_within(socket, *target, context.limits.network_connect);
  if (connected.kind == ConnectOutcome::Kind::Failed) {
    log(fmt::format("{} network connect 失败: {}:{}: {}", tag, target->host, target->port, connected.error));
    co_return std::unexpected(PrintError::offline(fmt::format("连接 {} 失败: {}", printer.address, connected.error)));
  }
  if (connected.kind == ConnectOutcome::Kind::TimedOut) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(context.limits.network_connect).count();
    log(fmt::format("{} network connect 超时（{}s）: {}:{}", tag, seconds, target->host, target->port));
    co_return std::unexpected(PrintError::timeout());
  }
  log(fmt::format("{} network connect 成功: {}:{}", tag, target->host, target->port));

  for (std::uint32_t i = 1; i <= copies; ++i) {
    asio::steady_timer timer(co_await asio::this_coro::executor, context.limits.network_write_per_copy);
    auto writing = asio::async_write(socket, asio::buffer(data), kTuple);
    auto outcome = co_await runtime::race(std::move(writing), timer.async_wait(kTuple));
    if (outcome.index() == 1) co_return std::unexpected(PrintError::timeout());
    auto [write_error, written] = std::get<0>(outcome);
    if (write_error) co_return std::unexpected(PrintError::io(fmt::format("发送失败: {}", write_error.message())));
    if (written == 0 && !data.empty()) co_return std::unexpected(PrintError::io("发送失败: 连接不再接收数据"));
    log(fmt::format("{} network 写完成: 第 {}/{} 份，{} 字节", tag, i, copies, data.size()));
  }
  log(fmt::format("{} network flush 完成，打印发送结束", tag));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  co_return PrintResult{};
}

asio::awaitable<PrintResult> send_raw_usb(config::PrinterEntry printer, std::string data, std::uint32_t copies,
                                          PrinterContext context) {
  const std::string tag = printer_log_tag(printer);
  auto log = [&context](std::string line) { detail::log_line(context, line); };
  const Clock& clock = detail::clock_of(context);
  log(fmt::format("{} usb print 开始: {} 字节，{} 份（打开设备与 claim 接口在阻塞线程池中进行）", tag, data.size(),
                  copies));
  auto opened = co_await open_on_pool(printer, context);
  if (!opened) co_return std::unexpected(opened.error());
  const std::uint8_t out = opened->out_endpoint;
  log(fmt::format("{} usb open/claim 完成，OUT 端点=0x{:02x}，开始写入", tag, out));

  auto shared_data = std::make_shared<const std::string>(std::move(data));
  const auto limit = context.limits.usb_write_per_copy;
  for (std::uint32_t i = 1; i <= copies; ++i) {
    const MonoTime started = clock.mono_now();
    log(fmt::format("{} usb 写开始: 第 {}/{} 份，{} 字节，端点=0x{:02x}", tag, i, copies, shared_data->size(), out));
    auto sent = co_await write_on_pool(opened->device, out, shared_data, limit);
    switch (sent.outcome) {
      case UsbTransfer::Outcome::Completed:
        log(fmt::format("{} usb 写返回 Ok: 第 {}/{} 份，用时 {}ms", tag, i, copies, elapsed_ms(clock, started)));
        break;
      case UsbTransfer::Outcome::Error:
        log(fmt::format("{} usb 写返回 Err: 第 {}/{} 份，用时 {}ms: {}", tag, i, copies, elapsed_ms(clock, started),
                        sent.error));
        co_return std::unexpected(PrintError::io(fmt::format("USB 发送失败: {}", sent.error)));
      case UsbTransfer::Outcome::TimedOut:
        log(fmt::format("{} usb 写超时触发: 第 {}/{} 份，{}s 无响应（USB_WRITE_TIMEOUT）", tag, i, copies,
                        std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        co_return std::unexpected(PrintError::timeout());
    }
  }
  log(fmt::format("{} usb print 完成: {} 份全部写完", tag, copies));
  co_return PrintResult{};
}

asio::awaitable<PrinterStatus> usb_printer_status(config::PrinterEntry printer, PrinterContext context) {
  if (printer.connection == "network") co_return co_await network_status(printer, context);
  if (printer.connection != "usb") co_return PrinterStatus::Unknown;

  const std::string tag = printer_log_tag(printer);
  detail::log_line(context, fmt::format("{} usb status 查询开始（~HS）", tag));
  auto state = co_await usb_status_query(printer, context, tag);
  detail::log_line(context, fmt::format("{} usb status 查询结束: {}", tag,
                                        state ? printer_status_text(*state) : std::string_view("<错误>")));
  if (state) co_return *state;
  co_return state.error().kind() == PrintError::Kind::Offline ? PrinterStatus::Offline : PrinterStatus::Unknown;
}

PrinterStatus parse_host_status_reply(std::string_view reply) { return parse_host_status_reply(as_bytes(reply)); }

PrinterStatus parse_host_status_reply(std::span<const std::uint8_t> reply) {
  constexpr std::uint8_t kStx = 0x02;
  constexpr std::uint8_t kEtx = 0x03;
  std::vector<std::string> fields;
  std::size_t pos = 0;
  bool first = true;
  while (true) {
    auto rest = reply.subspan(pos);
    auto stx = std::ranges::find(rest, kStx);
    auto etx = std::ranges::find(rest, kEtx);
    // A frame needs an STX and, after it, an ETX; the first ETX must not come before the STX.
    if (stx == rest.end() || etx == rest.end() || etx < stx) break;
    first = false;
    auto frame = std::span<const std::uint8_t>(stx + 1, etx);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= frame.size(); ++i) {
      if (i == frame.size() || frame[i] == ',') {
        fields.push_back(trimmed(frame.subspan(start, i - start)));
        start = i + 1;
      }
    }
    pos += static_cast<std::size_t>(etx - rest.begin()) + 1;
  }
  if (first) return PrinterStatus::Unknown;
  auto flag = [&](std::size_t index) { return fields.size() > index && fields[index] == "1"; };
  if (fields.size() < 2) return PrinterStatus::Ready;
  if (flag(1)) return PrinterStatus::OutOfPaper;
  if (fields.size() == 2) return PrinterStatus::Ready;
  if (fields.size() >= 16 && flag(15)) return PrinterStatus::RibbonOut;
  if (fields.size() >= 15 && flag(14)) return PrinterStatus::HeadOpen;
  if (flag(2)) return PrinterStatus::Paused;
  return PrinterStatus::Ready;
}

}  // namespace corvane::devices
