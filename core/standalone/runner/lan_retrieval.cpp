/*
 * Serves retrieval copies over plain HTTP on the LAN, one request per connection.
 * serve_lan_retrieval accepts sockets and starts a detached handle_connection for each admitted
 * one; serve_request then checks method, path, token, expiry and the job's free places in that
 * order before send_copy streams the file. Connections share one constant Shared block, whose
 * JobTransfers counter has its own mutex. File access runs on the blocking pool so that a slow
 * disk does not hold up the network threads.
 */
#include "core/standalone/runner/lan_retrieval.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/base/hash.hpp"
#include "core/base/secure_compare.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/logging/logging.hpp"
#include "core/net/connection_table.hpp"
#include "core/net/socket_closer.hpp"
#include "core/net/tcp_cloexec.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/timers.hpp"
#include "core/standalone/files/job_files.hpp"

namespace corvane::standalone {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

const logging::Logger kLog{"corvane_core::standalone::lan_retrieval"};

// Upper bound of the single read that takes in a request.
constexpr std::size_t kRequestBytes = 8192;
// Also the unit of the write time limit: a transfer is timed chunk by chunk, not as a whole.
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::string_view kPrefix = "/retrieval/";
// Keeps the accept loop from spinning while accepting fails repeatedly.
constexpr std::chrono::milliseconds kAcceptRetry{200};

// Gives views into `text`, which must outlive them. Runs of white space yield no empty words: "GET
// /x" gives "GET" and "/x". Bytes that are not valid UTF-8 count as part of a word.
std::vector<std::string_view> white_separated_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = text::decode_utf8(text, pos);
    const bool white = step.valid && text::is_white_space(step.cp);
    if (white && in_word) words.push_back(text.substr(word_start, pos - word_start));
    if (!white && !in_word) word_start = pos;
    in_word = !white;
    pos += step.len;
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

struct OpenCopy {
  UniqueFd fd;
  // Taken when the file is opened and announced as the Content-Length.
  std::uint64_t size = 0;
};

// The copy's file when its name is a plain name and it opens (without following a link) as a
// regular file. Blocking.
std::optional<OpenCopy> open_copy(const fs::path& folder, const std::string& file_name) {
  // Tested before the name is joined to the folder, since a name with path parts could lead out of
  // it.
  if (!plain_file_name(file_name)) return std::nullopt;
  const fs::path path = folder / kRetrievalFolderName / file_name;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // Asks the open descriptor, not the path, so type and size belong to the very file that will be
  // read even if the path is replaced meanwhile.
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return OpenCopy{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

// The transfers in progress per job, shared by the connections of one listener (any thread).
class JobTransfers : public std::enable_shared_from_this<JobTransfers> {
 public:
  // One of a job's places; it goes when the slot does.
  class Slot {
   public:
    // Does not count anything itself: take() has raised the job's number before it makes the slot.
    Slot(std::shared_ptr<JobTransfers> owner, std::string job) : owner_(std::move(owner)), job_(std::move(job)) {}
    ~Slot() {
      // The entry is sure to exist, because it is erased at zero and this slot still counts in it.
      // Erasing keeps the map from growing with finished jobs.
      std::lock_guard lock(owner_->mutex_);
      const auto it = owner_->running_.find(job_);
      if (--it->second == 0) owner_->running_.erase(it);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    // Keeps the counter and its mutex alive until the destructor's body has released the lock,
    // even if the listener is gone by then.
    std::shared_ptr<JobTransfers> owner_;
    std::string job_;
  };

  // A limit of 0 is raised to 1; otherwise no transfer could ever start.
  explicit JobTransfers(std::size_t per_job) : per_job_(std::max<std::size_t>(1, per_job)) {}

  // A place for one more transfer of `job`; none while it has `per_job` of them.
  std::unique_ptr<Slot> take(const std::string& job) {
    std::lock_guard lock(mutex_);
    // Creates the entry at 0 for a new job. As the limit is at least 1, a new entry passes the
    // test below and is raised at once, so a refusal leaves no zero entry behind.
    std::size_t& running = running_[job];
    if (running >= per_job_) return nullptr;
    ++running;
    return std::make_unique<Slot>(shared_from_this(), job);
  }

 private:
  const std::size_t per_job_;
  std::mutex mutex_;
  std::map<std::string, std::size_t> running_;
};

// One connection: the socket, its write time limit and the end of the connection.
class Connection {
 public:
  // The timer takes its executor from socket_, so socket_ must stay declared before it. The closer
  // is given the address of socket_, so it has to be detached before the socket goes.
  Connection(tcp::socket socket, const LanRetrievalOptions& options, std::shared_ptr<net::SocketCloser> closer)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), options_(options), closer_(std::move(closer)) {
    if (closer_) closer_->attach(&socket_);
  }
  ~Connection() {
    // Comes first, so that the closer no longer refers to the socket while it is being shut down
    // and closed.
    if (closer_) closer_->detach();
    boost::system::error_code ignored;
    // A client that stopped reading is reset, so its unsent bytes do not linger in the kernel.
    if (stalled_) {
      // Linger with a time of 0 makes close() discard unsent data and reset the connection.
      socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }
    socket_.close(ignored);
  }

  // The bytes of the first read: empty when the peer ended its sending; none on a failed read or
  // when the read limit passed first.
  asio::awaitable<std::optional<std::string>> read_request() {
    std::array<char, kRequestBytes> buffer{};
    timer_.expires_after(options_.read_limit);
    auto first =
        co_await runtime::race(socket_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)),
                               timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 is the read, index 1 the timer.
    if (first.index() != 0) co_return std::nullopt;
    auto [error, got] = std::get<0>(first);
    // An empty request is parsed like any other; it has no method, so the client gets the 405
    // answer.
    if (error == asio::error::eof) co_return std::string();
    if (error) co_return std::nullopt;
    co_return std::string(buffer.data(), got);
  }

  // Writes all bytes within the rate's limit; false when the write failed or the limit passed.
  asio::awaitable<bool> write(std::string_view bytes) {
    // The time allowed is 2 seconds plus the bytes at the minimum rate, capped by write_limit. At
    // 65536 bytes per second a full chunk gets 2000 + 1000 = 3000 ms and a head of 100 bytes 2001
    // ms. A rate of 0 is raised to 1 to avoid dividing by zero.
    const std::size_t rate = std::max<std::size_t>(options_.min_rate_bytes_per_sec, 1);
    const auto at_rate = std::chrono::milliseconds(2000 + bytes.size() * 1000 / rate);
    timer_.expires_after(std::min<std::chrono::milliseconds>(options_.write_limit, at_rate));
    auto first =
        co_await runtime::race(asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable)),
                               timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() != 0) {
      // Set for a timeout but not for a failed write; the destructor uses it to choose between
      // reset and orderly shutdown.
      stalled_ = true;
      co_return false;
    }
    co_return !std::get<0>(std::get<0>(first));
  }

  asio::awaitable<void> answer(std::string_view status, std::string_view body) {
    // Head and body go out in one write. Its result is not needed, as the connection ends either
    // way.
    co_await write(lan_response_head(status, "text/plain", body.size()).append(body));
  }

 private:
  tcp::socket socket_;
  asio::steady_timer timer_;
  // Refers into the Shared block, which handle_connection holds for longer than the connection
  // lives.
  const LanRetrievalOptions& options_;
  std::shared_ptr<net::SocketCloser> closer_;
  bool stalled_ = false;
};

// Owns the descriptor for the whole transfer; it is closed when the coroutine ends, on whichever
// path.
asio::awaitable<void> send_copy(Connection& connection, OpenCopy copy) {
  if (!co_await connection.write(lan_response_head("200 OK", "video/mp4", copy.size))) co_return;
  // Shared with the read lambda, so the buffer exists for as long as a read on the pool may fill
  // it.
  auto chunk = std::make_shared<std::vector<char>>(kChunkBytes);
  const int fd = copy.fd.get();
  for (std::uint64_t left = copy.size; left > 0;) {
    // Bounded by what is left of the announced size, so a file that has grown since does not
    // overrun the Content-Length. A copy of 150000 bytes is read as 65536, 65536 and 18928.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkBytes));
    auto read_chunk = [fd, chunk, want]() -> ssize_t {
      ssize_t got = 0;
      do {
        got = ::read(fd, chunk->data(), want);
      } while (got < 0 && errno == EINTR);
      return got;
    };
    const ssize_t got = co_await runtime::run_blocking(std::move(read_chunk));
    if (got <= 0) co_return;  // shorter than announced: the client sees the connection end early
    if (!co_await connection.write(std::string_view(chunk->data(), static_cast<std::size_t>(got)))) co_return;
    // Counts the bytes really read; a short read just means another round.
    left -= static_cast<std::uint64_t>(got);
  }
}

// What every connection of one listener shares.
struct Shared {
  fs::path folder;
  LanRetrievalOptions options;
  // A pointer, so connections can change the counter although Shared itself is constant.
  std::shared_ptr<JobTransfers> transfers;
};

asio::awaitable<void> serve_request(Connection& connection, const Shared& shared,
                                    net::ConnectionTable::Ticket& ticket) {
  std::optional<std::string> bytes = co_await connection.read_request();
  if (!bytes) co_return;
  // On its way to an answer: no idle connection of a crowd may push it out any more.
  if (!bytes->empty()) ticket.mark_requested();
  const LanRequest request = parse_lan_request(*bytes);
  if (request.method != "GET") co_return co_await connection.answer("405 Method Not Allowed", "method not allowed");
  const std::optional<std::string> job = lan_retrieval_job(request.target);
  if (!job) co_return co_await connection.answer("404 Not Found", "not found");

  // The list is loaded anew for each request, so copies added or removed since the listener
  // started are seen. The lambda has its own folder path because it runs on a pool thread.
  auto load = [folder = shared.folder] { return load_retrieval_copies(folder); };
  const std::vector<RetrievalCopy> copies = co_await runtime::run_blocking(std::move(load));
  const auto copy =
      std::find_if(copies.begin(), copies.end(), [&](const RetrievalCopy& c) { return c.job_id == *job; });
  // An unknown job and a wrong token get the same answer, so the reply does not tell whether a job
  // exists. The store holds a hash, hence the offered token is hashed before comparing.
  if (copy == copies.end() || request.token.empty() ||
      !constant_time_equals(sha256_hex(request.token), copy->request_token_hash)) {
    co_return co_await connection.answer("401 Unauthorized", "invalid request token");
  }
  // The request's expiry comes from the cloud row: a copy is never served longer than the cap.
  const WallTime expires_at = std::min(copy->expires_at, copy->created_at + shared.options.copy_lifetime_cap);
  // The end itself is already too late. With a copy made at 10:00, a cap of one hour and a row
  // expiry of 12:00, the limit is 11:00 and a request at exactly 11:00 gets 410.
  if (shared.options.clock->wall_now() >= expires_at) {
    co_return co_await connection.answer("410 Gone", "copy expired");
  }
  // The token is sent in the clear on the LAN: whoever holds it gets only the job's few places.
  const std::unique_ptr<JobTransfers::Slot> slot = shared.transfers->take(*job);
  // The slot is a local of this coroutine, so the place is held through send_copy and given back
  // on every way out, an exception included.
  if (!slot) co_return co_await connection.answer("503 Service Unavailable", "too many transfers");
  ticket.mark_settled();  // a transfer from here on: no longer dropped to make room
  auto open = [folder = shared.folder, name = copy->file_name] { return open_copy(folder, name); };
  std::optional<OpenCopy> file = co_await runtime::run_blocking(std::move(open));
  // Also the answer when the stored name is not plain or the path is not a regular file.
  if (!file) co_return co_await connection.answer("410 Gone", "copy file missing");
  co_await send_copy(connection, std::move(*file));
}

// Runs detached, so everything it needs is passed by value and lives in its frame. The connection
// is a local and goes before the parameters, which keeps the options it refers to valid.
asio::awaitable<void> handle_connection(tcp::socket socket, std::shared_ptr<const Shared> shared,
                                        std::shared_ptr<net::ConnectionTable::Ticket> ticket,
                                        std::shared_ptr<net::SocketCloser> closer) {
  Connection connection(std::move(socket), shared->options, std::move(closer));
  try {
    co_await serve_request(connection, *shared, *ticket);
  } catch (const std::exception&) {
    // The connection ends without a response; the endpoint reports nothing per connection.
  }
}

}  // namespace

LanRequest parse_lan_request(std::string_view bytes) {
  const std::string text = text::to_valid_utf8(bytes);
  std::vector<std::string_view> lines;
  // The bound includes text.size() so that empty input still gives one empty line, and
  // lines.front() below is valid. A text ending in a line feed likewise gets a last empty line.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (last) break;
    at = end + 1;
  }
  LanRequest out;
  const std::vector<std::string_view> words = white_separated_words(lines.front());
  if (!words.empty()) out.method = words[0];
  if (words.size() > 1) out.target = words[1];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // "authorization:" has 14 characters, so lines of up to 13 cannot match; the name is compared
    // without regard to case.
    if (line.size() <= 13 || !text::ascii_istarts_with(line, "authorization:")) continue;
    const std::string_view value = text::trim_white(line.substr(line.find(':') + 1));
    constexpr std::string_view kScheme = "Bearer ";
    // The scheme, unlike the header name, must match in case, with one space after it; otherwise
    // the token stays empty.
    if (value.starts_with(kScheme)) out.token = value.substr(kScheme.size());
    // The first Authorization line decides: if it carries another scheme, a later Bearer line is
    // not looked at.
    break;
  }
  return out;
}

std::optional<std::string> lan_retrieval_job(std::string_view target) {
  if (!target.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = target.substr(kPrefix.size());
  // Cuts at the first '?' or '/': "/retrieval/j1?x=1" gives "j1". A bare "/retrieval/" gives an
  // empty id, not nullopt, so it goes on to the copy lookup instead of the 404.
  return std::string(rest.substr(0, rest.find_first_of("?/")));
}

// `length` must be the exact byte count that follows. "Connection: close" tells the client that no
// second request is read.
std::string lan_response_head(std::string_view status, std::string_view content_type, std::uint64_t length) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status,
                     content_type, length);
}

asio::awaitable<void> serve_lan_retrieval(fs::path standalone_folder, std::uint16_t port, LanRetrievalOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  boost::system::error_code error;
  // Each setup step runs only if the one before it succeeded, so the message logged below belongs
  // to the first failure.
  net::open_acceptor(acceptor, endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    kLog.warn("standalone LAN 调取端点监听失败（端口 {}）：{}", port, error.message());
    co_return;
  }
  // Asked from the socket because port 0 lets the system choose one.
  const std::uint16_t bound = acceptor.local_endpoint().port();
  kLog.info("standalone LAN 调取端点已监听 :{}", bound);
  if (options.on_listening) options.on_listening(bound);

  // Read before the options are moved into the shared block.
  const std::size_t per_job = options.transfers_per_job;
  const auto shared = std::make_shared<const Shared>(
      Shared{std::move(standalone_folder), std::move(options), std::make_shared<JobTransfers>(per_job)});
  const std::size_t total = std::max<std::size_t>(1, shared->options.max_connections);
  const auto table = net::ConnectionTable::create(
      net::ConnectionCaps{.total = total,
                          .per_peer = std::max<std::size_t>(1, shared->options.per_address),
                          .per_origin = total,
                          .per_peer_on_loopback = true,
                          .crowd = net::CrowdBy::kPeer});
  for (;;) {
    // A strand per socket keeps one connection's handlers from running at the same time, while
    // different connections can run in parallel.
    tcp::socket socket(asio::make_strand(executor));
    const boost::system::error_code accept_error = co_await net::accept(acceptor, socket);
    if (accept_error) {
      // An accept that was cancelled, as by closing the acceptor, ends the listener; other errors
      // are waited out.
      if (accept_error == asio::error::operation_aborted) co_return;
      co_await runtime::pause_for(kAcceptRetry);
      continue;
    }
    boost::system::error_code peer_error;
    const tcp::endpoint peer = socket.remote_endpoint(peer_error);
    auto closer = std::make_shared<net::SocketCloser>(socket.get_executor());
    // The peer may be gone already, which makes its address unreadable; such sockets are admitted
    // under one common empty address.
    auto ticket = table->admit(peer_error ? std::string() : peer.address().to_string(), closer);
    if (!ticket) {
      // Every place is a transfer in progress: this one is turned away, accepting goes on.
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Fetched beforehand because the socket is moved within the same call, where the order of
    // evaluating arguments is not fixed.
    const auto strand = socket.get_executor();
    asio::co_spawn(strand, handle_connection(std::move(socket), shared, std::move(ticket), std::move(closer)),
                   asio::detached);
  }
}

}  // namespace corvane::standalone
