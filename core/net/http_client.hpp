#pragma once
// The hub's one HTTP(S) client. A request runs on the calling thread with a libcurl easy handle of
// its own; coroutines use http_send, which runs the request on the blocking pool. Without a pool
// nothing is shared between requests; a request that names an HttpPool reuses the pool's idle
// connections, resolved names and TLS sessions.
//
// TLS peers are always verified: against the system store, or, when the environment variable
// SSL_CERT_FILE is set and non-empty, against that file only. Only http:// and https:// URLs are
// accepted, also as redirect targets. Redirects are not followed unless asked.
//
// Errors: a failed request gives an HttpError with a kind (so callers can tell a time-out from a
// refused connection) and a plain text built from curl's own message. The text never holds the
// URL's userinfo or any request header value. HttpError converts implicitly to corvane::Error
// (its text), so `return std::unexpected<Error>(result.error());` works in Result<T> code.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/net/http_status.hpp"

namespace corvane::net {

// Header fields in wire order; a name may repeat.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse;

// What a body reader (HttpRequest::on_body_data) wants after a piece.
enum class BodyVerdict { more, enough };

// What requests naming the same pool share: one libcurl share handle (name resolutions and TLS
// sessions, each kind behind its own mutex) and the idle connections of finished requests. An idle
// connection is kept inside the easy handle that used it, and a handle serves one request at a
// time; libcurl does not support one connection cache used by concurrent threads. At most
// `kMaxIdleHandles` idle handles are kept, the rest are closed.
// Threading: any thread, any number of requests at once. Requests keep their pool alive.
class HttpPool {
 public:
  static constexpr std::size_t kMaxIdleHandles = 8;

  HttpPool();
  ~HttpPool();
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct HttpRequest {
  std::string method = "GET";  // any token: GET, POST, PUT, PATCH, DELETE, HEAD, ...
  std::string url;
  HttpHeaders headers;  // sent as given; an empty value is sent as an empty field
  std::string body;     // bytes; sent (with Content-Length) when non-empty and always for POST/PUT/PATCH
  std::chrono::milliseconds connect_timeout{std::chrono::seconds{10}};  // zero: no limit of its own
  std::chrono::milliseconds total_timeout{std::chrono::seconds{30}};    // zero: no limit
  // Abort (kind timeout) once the transfer has moved fewer than this many bytes per second for a
  // whole window, as a stalled peer does; zero: no such limit.
  std::size_t low_speed_bytes_per_second = 0;
  std::chrono::seconds low_speed_window{10};
  // The transfer is aborted as soon as the body would grow past this many bytes.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // At the cap: fail with too_large (false), or keep the first max_body_bytes bytes and return the
  // response with body_cut set (true), for callers that only want the head.
  bool cut_body_at_cap = false;
  bool follow_redirects = false;
  int max_redirects = 5;
  // Go straight to the host even when http_proxy/https_proxy/all_proxy are set (peers on the LAN).
  bool ignore_env_proxy = false;
  // The interface index an IPv6 link-local host in the URL is reached through (0: none), as the
  // URL text itself carries no zone.
  std::uint32_t address_scope = 0;
  // Sent as the User-Agent field when not empty; otherwise the request has none.
  std::string user_agent;
  // Cap of one response head (status line and fields); past it the transfer is aborted (too_large).
  std::size_t max_head_bytes = 256 * 1024;
  // Called on the requesting thread when the head of a response other than 1xx has arrived (with
  // follow_redirects, also each redirect's head), before any of its body is read. `head` holds the
  // status and the fields, no body. An error refuses the response: the transfer stops there and
  // the request fails with kind refused and the error's text. A declared Content-Length above what
  // the caller takes can so be refused without reading the body.
  std::function<Status(const HttpResponse& head)> on_head;
  // Called on the requesting thread after each piece of the final response's body has arrived,
  // with the body's size so far (progress of a long download). An error stops the transfer there:
  // the request fails with kind refused and the error's text.
  std::function<Status(std::size_t received)> on_body_chunk;
  // When set, the final response's body is handed here piece by piece as it arrives and is not
  // kept in the response's `body`, so the caller holds only what it takes of it (a reader of a
  // long list). The cap above still counts every byte. `more` goes on; `enough` ends the
  // transfer there and returns the response with body_cut set, as the cap does with
  // cut_body_at_cap. Called on the requesting thread, after on_head and before on_body_chunk.
  std::function<BodyVerdict(std::string_view piece)> on_body_data;
  // Connections, name resolutions and TLS sessions shared with the pool's other requests; none:
  // a fresh handle and connection for this request alone.
  std::shared_ptr<HttpPool> pool;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response only (after redirects and 1xx responses)
  std::string body;
  bool body_cut = false;  // the body stopped at max_body_bytes (cut_body_at_cap) or on_body_data's `enough`
  // Steady-clock time at which the final response's head had fully arrived.
  std::chrono::steady_clock::time_point headers_at{};

  // First value of the header `name` (ASCII case-insensitive), if present.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of the header `name`, in wire order.
  std::vector<std::string> header_values_for_tests(std::string_view name) const;
};

enum class HttpErrorKind {
  invalid_request,  // bad URL, scheme, method or header; nothing was sent
  connect,          // name resolution failed or the connection was refused
  timeout,          // the connect or total time-out passed
  tls,              // handshake failed or the peer's certificate was not accepted
  too_large,        // body (or head) past its cap; the transfer was aborted
  refused,          // on_head refused the response head (no body was read), or on_body_chunk stopped the body
  transport,        // anything else (protocol error, connection reset, too many redirects)
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transport;
  std::string text;
  // The final response's head (status line and fields, not 1xx) had fully arrived before the
  // failure: the break came while reading the body (dropped connection, a body shorter than its
  // length, the body cap, a time-out or a refusal of the head). `status` is then that head's status.
  bool head_arrived = false;
  int status = 0;

  bool is_timeout() const { return kind == HttpErrorKind::timeout; }
  operator Error() const { return Error{text}; }  // NOLINT: implicit on purpose
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// False when the HTTP library could not be set up; every request then fails (transport).
bool http_client_ready();

// A request whose connect and total time-outs are both `limit` and whose body is read up to
// `max_body_bytes`.
HttpRequest bounded_request(std::string method, std::string url, HttpHeaders headers, std::string body,
                            std::chrono::milliseconds limit, std::size_t max_body_bytes);

// Runs one request to completion on the calling thread. Any status code is a response.
HttpResult http_request(const HttpRequest& request);

// The same, on the blocking pool; resumes on the caller's executor. A cancellation of the awaiting
// coroutine (a lost race, an aborted task) ends the transfer within about a second, closing its
// connection, and then resumes the coroutine with asio's operation_aborted. Pass a named request
// (`co_await http_send(req)` or `std::move(req)`): g++ 12 frees parts of a braced temporary such as
// `http_send(HttpRequest{...})` twice when it sits inside a co_await expression.
boost::asio::awaitable<HttpResult> http_send(HttpRequest request);

}  // namespace corvane::net
