#pragma once
// The LAN retrieval endpoint: a small HTTP/1.1 server on all IPv4 interfaces that hands a
// retrieval copy to a client naming the job in the path ("/retrieval/<job>") and presenting the
// fetch request's access token as "Authorization: Bearer <token>", until the copy expires. One
// request per connection, judged by the first read of at most 8192 bytes; every response ends the
// connection. It only reads "standalone-retrievals.json" and the copy files.
//
// Starvation: the request head must arrive within about 2 s; at most a few connections per source
// address and a fixed number in all are kept, and when a limit is reached a connection not yet
// settled is dropped for the new one, so accepting never stops; a new connection is closed only
// when every place is taken by transfers. For the address's own cap it is its oldest; for the
// total, one of the address that crowds the most (its idle connections plus those it ended without
// a transfer in the last seconds: net::ConnectionTable), never one whose request has arrived while
// an idle one is left. A crowd of idle connections from many addresses, reopened whenever dropped,
// thereby pushes out its own and not a client that sends its request a round trip after
// connecting. A connection settles only once its token was accepted and it holds one of its job's
// transfer places: at most two copies of one job are sent at once, a further request is
// answered "503 Service Unavailable", so one job's token cannot take the places other jobs need.
// A transfer must keep a minimum rate. A copy is served no longer than 24 h after it was cut,
// whatever expiry its request names.
//
// Threading: the listener is one task for the life of the process; each connection is a task of
// its own on a strand of the same executor. List and file reads run on the blocking pool. The copy
// is streamed in 64 KiB chunks, each write bounded by the rate's time limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"

namespace corvane::standalone {

struct LanRetrievalOptions {
  std::chrono::milliseconds read_limit{2'000};    // for the one read of the request head
  std::chrono::milliseconds write_limit{30'000};  // the most any one write may take
  std::size_t max_connections = 64;
  std::size_t per_address = 4;        // connections from one source address
  std::size_t transfers_per_job = 2;  // copies of one job sent at the same time
  // A write of n bytes must end within 2 s plus n at this rate (and within write_limit).
  std::size_t min_rate_bytes_per_sec = 16 * 1024;
  std::chrono::hours copy_lifetime_cap{24};  // after the copy's created_at
  const Clock* clock = &system_clock();
  // Called with the bound port once the listener accepts (tests listen on port 0).
  std::function<void(std::uint16_t)> on_listening;
};

// What the first read of a connection asks for.
struct LanRequest {
  std::string method;  // first word of the request line ("" when missing)
  std::string target;  // second word
  std::string token;   // after "Bearer " in the first Authorization line; "" otherwise

  bool operator==(const LanRequest&) const = default;
};

// Decodes the bytes as UTF-8 (invalid sequences replaced), splits lines at line feeds (a carriage
// return before one dropped) and reads the request line and the first Authorization header (name
// in any letter case; the scheme must be exactly "Bearer ").
LanRequest parse_lan_request(std::string_view bytes);

// The job id of a "/retrieval/" target: up to the first "?" or "/", not percent-decoded. None for
// any other target (the prefix is compared byte for byte).
std::optional<std::string> lan_retrieval_job(std::string_view target);

// "HTTP/1.1 <status>\r\nContent-Type: <type>\r\nContent-Length: <length>\r\nConnection: close\r\n\r\n".
std::string lan_response_head(std::string_view status, std::string_view content_type, std::uint64_t length);

// Binds 0.0.0.0:`port` and serves until the process ends. A bind failure is logged once as a
// warning naming the port and ends the task (no retry); a failed accept is retried after 200 ms.
boost::asio::awaitable<void> serve_lan_retrieval(std::filesystem::path standalone_folder, std::uint16_t port,
                                                 LanRetrievalOptions options = {});

}  // namespace corvane::standalone
