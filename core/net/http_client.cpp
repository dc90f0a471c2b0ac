#include "core/net/http_client.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include <sys/socket.h>

#include <curl/curl.h>

#include "core/base/exception_text.hpp"
#include "core/base/text.hpp"
#include "core/net/curl_handles.hpp"
#include "core/net/header_value.hpp"
#include "core/net/url.hpp"
#include "core/runtime/stoppable_job.hpp"

namespace corvane::net {

struct HttpPool::Impl {
  struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
  };

  // One mutex per kind of shared data, as libcurl asks; kinds past the table share the last one.
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks;
  std::unique_ptr<CURLSH, ShareDeleter> share;  // null when it could not be made: nothing shared then
  std::mutex idle_mutex;
  std::vector<curl::Easy> idle;  // most recently used last

  static std::mutex& lock_of(Impl& impl, curl_lock_data data) {
    const auto index = static_cast<std::size_t>(data);
    return impl.locks[std::min(index, impl.locks.size() - 1)];
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    lock_of(*static_cast<Impl*>(user), data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { lock_of(*static_cast<Impl*>(user), data).unlock(); }

  Impl() {
    if (!curl::ready()) return;
    std::unique_ptr<CURLSH, ShareDeleter> made(curl_share_init());
    if (!made) return;
    CURLSH* h = made.get();
    const bool set = curl_share_setopt(h, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                     curl_share_setopt(h, CURLSHOPT_LOCKFUNC, &Impl::lock) == CURLSHE_OK &&
                     curl_share_setopt(h, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) == CURLSHE_OK &&
                     curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                     curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (set) share = std::move(made);
  }
  ~Impl() {
    // Handles first: each still names the share, which cannot be cleaned up while in use.
    idle.clear();
  }

  // An idle handle (its connections kept) or a new one; null when none can be made.
  curl::Easy take() {
    {
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        curl::Easy easy = std::move(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    return curl::Easy(curl_easy_init());
  }
  // `easy` has been reset (curl_easy_reset keeps its connections and caches).
  void give_back(curl::Easy easy) {
    if (!easy) return;
    std::lock_guard guard(idle_mutex);
    if (idle.size() >= HttpPool::kMaxIdleHandles) idle.erase(idle.begin());  // closes the oldest
    idle.push_back(std::move(easy));
  }
};

HttpPool::HttpPool() : impl_(std::make_unique<Impl>()) {}
HttpPool::~HttpPool() = default;

namespace {

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return text::ascii_iequal(h.first, name); });
}

HttpError error(HttpErrorKind kind, std::string text) { return HttpError{kind, std::move(text)}; }

// What the callbacks fill in while the transfer runs.
struct Transfer {
  HttpResponse response;
  std::size_t body_cap = 0;
  bool cut_at_cap = false;
  std::size_t head_cap = 0;
  const std::function<Status(const HttpResponse&)>* on_head = nullptr;
  const std::function<Status(std::size_t)>* on_body_chunk = nullptr;
  const std::function<BodyVerdict(std::string_view)>* on_body_data = nullptr;
  std::size_t body_bytes = 0;          // of the final response, also when on_body_data takes them
  bool reader_done = false;            // on_body_data said `enough`
  std::optional<std::string> refusal;  // why on_head refused the head or on_body_chunk the body
  std::size_t head_bytes = 0;
  bool head_done = false;
  bool body_over = false;
  bool head_over = false;
  bool out_of_memory = false;
};

// The status code of a status line ("HTTP/1.1 204 No Content"); 0 when it has none.
int status_of(std::string_view line) {
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int code = 0;
  for (char c : line.substr(sp + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Hands a complete head other than 1xx to the caller's on_head; false when it is refused.
bool head_accepted(Transfer& t) noexcept {
  if (!t.on_head || !*t.on_head) return true;
  if (t.response.status >= 100 && t.response.status < 200) return true;
  try {
    auto verdict = (*t.on_head)(t.response);
    if (verdict) return true;
    t.refusal = std::move(verdict.error().text);
  } catch (...) {
    t.refusal = "response head check failed: " + exception_text(std::current_exception());
  }
  return false;
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response head (1xx, redirect hop, proxy CONNECT): only the last one counts.
    t.response.headers.clear();
    t.response.status = status_of(line);
    t.head_bytes = 0;
    t.head_done = false;
  } else if (t.head_done) {
    return len;  // trailers after a chunked body
  }
  t.head_bytes += len;
  if (t.head_bytes > t.head_cap) {
    t.head_over = true;
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    t.head_done = true;
    t.response.headers_at = std::chrono::steady_clock::now();
    return head_accepted(t) ? len : 0;
  }
  const auto colon = line.find(':');
  if (line.starts_with("HTTP/") || colon == std::string_view::npos) return len;
  try {
    t.response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
  } catch (...) {
    t.out_of_memory = true;
    return 0;
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * count;
  const bool reader = t.on_body_data && *t.on_body_data;
  const bool over = len > t.body_cap - t.body_bytes;
  if (over) {
    t.body_over = true;
    if (!t.cut_at_cap) return CURL_WRITEFUNC_ERROR;
    len = t.body_cap - t.body_bytes;
  }
  t.body_bytes += len;
  if (reader) {
    try {
      if ((*t.on_body_data)(std::string_view(data, len)) == BodyVerdict::enough) {
        t.reader_done = true;
        return CURL_WRITEFUNC_ERROR;
      }
    } catch (...) {
      t.refusal = "response body reader failed: " + exception_text(std::current_exception());
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    try {
      t.response.body.append(data, len);
    } catch (...) {
      t.out_of_memory = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (over) return CURL_WRITEFUNC_ERROR;
  if (t.on_body_chunk && *t.on_body_chunk) {
    try {
      auto verdict = (*t.on_body_chunk)(t.body_bytes);
      if (!verdict) {
        t.refusal = std::move(verdict.error().text);
        return CURL_WRITEFUNC_ERROR;
      }
    } catch (...) {
      t.refusal = "response body check failed: " + exception_text(std::current_exception());
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return size * count;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return HttpErrorKind::connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return HttpErrorKind::tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpErrorKind::invalid_request;
    default: return HttpErrorKind::transport;
  }
}

// Replaces every occurrence of `secret` in `text`; too-short secrets would mangle ordinary words.
void scrub(std::string& text, std::string_view secret) {
  if (secret.size() < 4) return;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
}

// curl opens its sockets without close-on-exec; a process that a library starts meanwhile would
// keep the connection open past its end.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// curl calls this at least about once a second while a transfer waits, so a stop ends it soon.
int stop_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

void set_user_agent(CURL* h, const HttpRequest& req) {
  if (!req.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, req.user_agent.c_str());
}

HttpResult perform(const HttpRequest& req, const std::stop_token& stop) {
  if (!curl::ready()) return std::unexpected(error(HttpErrorKind::transport, "HTTP client could not be initialised"));

  if (!is_token(req.method)) return std::unexpected(error(HttpErrorKind::invalid_request, "invalid HTTP method"));
  const bool is_head = req.method == "HEAD";
  if (is_head && !req.body.empty()) {
    return std::unexpected(error(HttpErrorKind::invalid_request, "a HEAD request cannot carry a body"));
  }

  // Parse the URL ourselves first: the scheme must be given and be http or https.
  auto url = parse_url(req.url);
  if (!url) {
    if (url.error().out_of_memory) return std::unexpected(error(HttpErrorKind::transport, "out of memory"));
    return std::unexpected(error(HttpErrorKind::invalid_request, "invalid URL: " + url.error().text));
  }
  if (url->scheme.empty()) return std::unexpected(error(HttpErrorKind::invalid_request, "invalid URL: no scheme"));
  if (!text::ascii_iequal(url->scheme, "http") && !text::ascii_iequal(url->scheme, "https")) {
    return std::unexpected(error(HttpErrorKind::invalid_request, "unsupported URL scheme: " + url->scheme));
  }
  const auto& secrets = url->credential_texts;
  if (!is_field_value(req.user_agent)) {
    return std::unexpected(error(HttpErrorKind::invalid_request, "invalid value for header User-Agent"));
  }

  curl::Slist header_list;
  auto add_line = [&](const std::string& line) {
    // Appending returns the list's head, or null (list unchanged) when out of memory.
    curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
    if (!head) return false;
    if (!header_list) header_list.reset(head);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name)) return std::unexpected(error(HttpErrorKind::invalid_request, "invalid header name"));
    if (!is_field_value(value)) {
      return std::unexpected(error(HttpErrorKind::invalid_request, "invalid value for header " + name));
    }
    // curl drops "Name:" and sends "Name;" as an empty field.
    const std::string trimmed(trim(value));
    if (!add_line(trimmed.empty() ? name + ";" : name + ": " + trimmed)) {
      return std::unexpected(error(HttpErrorKind::transport, "out of memory"));
    }
  }
  const bool send_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  // Without these curl would add a form Content-Type to bodies and Expect: 100-continue to big
  // ones; the peer should see exactly the caller's headers.
  if (send_body && !has_header(req.headers, "Content-Type") && !add_line("Content-Type:")) {
    return std::unexpected(error(HttpErrorKind::transport, "out of memory"));
  }
  if (send_body && !has_header(req.headers, "Expect") && !add_line("Expect:")) {
    return std::unexpected(error(HttpErrorKind::transport, "out of memory"));
  }

  // A pooled handle goes back to its pool when this request is done, with its connection. The
  // handle is reset first either way: its options point into this frame (error buffer, header
  // list, callbacks' data), which ends before the handle is closed or used again.
  struct Lease {
    HttpPool* pool = nullptr;
    curl::Easy easy;
    ~Lease() {
      if (!easy) return;
      curl_easy_reset(easy.get());
      // As for every transfer: no process-wide signal handling, also when an idle connection is
      // closed later.
      curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
      if (pool) pool->impl().give_back(std::move(easy));
    }
  } lease;
  if (req.pool) {
    lease.pool = req.pool.get();
    lease.easy = req.pool->impl().take();
  } else {
    lease.easy.reset(curl_easy_init());
  }
  if (!lease.easy) return std::unexpected(error(HttpErrorKind::transport, "HTTP client could not be initialised"));
  CURL* h = lease.easy.get();
  if (req.pool && req.pool->impl().share) curl_easy_setopt(h, CURLOPT_SHARE, req.pool->impl().share.get());

  Transfer transfer;
  transfer.body_cap = req.max_body_bytes;
  transfer.cut_at_cap = req.cut_body_at_cap;
  transfer.head_cap = req.max_head_bytes;
  transfer.on_head = &req.on_head;
  transfer.on_body_chunk = &req.on_body_chunk;
  transfer.on_body_data = &req.on_body_data;
  char errbuf[CURL_ERROR_SIZE] = {};

  auto ms = [](std::chrono::milliseconds d) {
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(0, d.count()));
  };
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  if (stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &stop_check);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
  }
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, req.max_redirects)));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms(req.connect_timeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms(req.total_timeout));
  // Set on every request (0: off), so a pooled handle never keeps another request's limit.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(req.low_speed_bytes_per_second));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(req.low_speed_bytes_per_second > 0 ? req.low_speed_window.count() : 0));
  // curl's default since 7.50.2, set here so it cannot change under us: no request or reply part
  // waits for a delayed ACK.
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  // Set on every request (0: none), so a pooled handle never keeps another request's interface.
  curl_easy_setopt(h, CURLOPT_ADDRESS_SCOPE, static_cast<long>(req.address_scope));
  // An empty proxy name turns off the proxy variables of the environment; none leaves them on.
  curl_easy_setopt(h, CURLOPT_PROXY, req.ignore_env_proxy ? "" : static_cast<const char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Read per request so a changed environment takes effect; the file replaces the system store.
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  const std::string ca_path = ca_file ? ca_file : "";
  if (!ca_path.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_path.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  set_user_agent(h, req);

  if (is_head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && !send_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (send_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    const int head_status = transfer.response.status;
    const bool head_arrived = transfer.head_done && !(head_status >= 100 && head_status < 200);
    auto fails = [&](HttpErrorKind kind, std::string text) {
      HttpError e = error(kind, std::move(text));
      e.head_arrived = head_arrived;
      e.status = head_arrived ? head_status : 0;
      return std::unexpected(std::move(e));
    };
    if (transfer.refusal) return fails(HttpErrorKind::refused, std::move(*transfer.refusal));
    if ((transfer.reader_done || (transfer.body_over && req.cut_body_at_cap)) && !transfer.out_of_memory) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      transfer.response.status = static_cast<int>(status);
      transfer.response.body_cut = true;
      return std::move(transfer.response);
    }
    if (transfer.body_over) {
      return fails(HttpErrorKind::too_large, "response body exceeds " + std::to_string(req.max_body_bytes) + " bytes");
    }
    if (transfer.head_over) {
      return fails(HttpErrorKind::too_large,
                   "response headers exceed " + std::to_string(req.max_head_bytes) + " bytes");
    }
    if (transfer.out_of_memory) return fails(HttpErrorKind::transport, "out of memory");
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    for (const auto& s : secrets) scrub(text, s);
    return fails(kind_of(code), std::move(text));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::ascii_iequal(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::header_values_for_tests(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (text::ascii_iequal(n, name)) out.push_back(v);
  }
  return out;
}

bool http_client_ready() { return curl::ready(); }

namespace {

HttpResult request_until_stopped(const HttpRequest& request, const std::stop_token& stop) {
  try {
    return perform(request, stop);
  } catch (const std::exception& e) {
    return std::unexpected(error(HttpErrorKind::transport, std::string("HTTP client failure: ") + e.what()));
  } catch (...) {
    return std::unexpected(error(HttpErrorKind::transport, "HTTP client failure"));
  }
}

}  // namespace

HttpResult http_request(const HttpRequest& request) { return request_until_stopped(request, {}); }

boost::asio::awaitable<HttpResult> http_send(HttpRequest request) {
  // Reference capture only: g++ 12 destroys a lambda's non-trivial captures twice when the lambda
  // is built inside a co_await expression. `request` lives in this frame until we resume, which a
  // cancellation does not hasten: it stops the transfer, then resumes us with operation_aborted.
  co_return co_await runtime::run_stoppable(
      [&request](std::stop_token stop) { return request_until_stopped(request, stop); });
}

std::optional<std::string_view> http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string status_display(int status) {
  const std::optional<std::string_view> phrase = http_reason_phrase(status);
  if (!phrase) return std::to_string(status) + " <unknown status code>";
  return std::to_string(status) + " " + std::string(*phrase);
}

HttpRequest bounded_request(std::string method, std::string url, HttpHeaders headers, std::string body,
                            std::chrono::milliseconds limit, std::size_t max_body_bytes) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.connect_timeout = limit;
  request.total_timeout = limit;
  request.max_body_bytes = max_body_bytes;
  return request;
}

}  // namespace corvane::net
