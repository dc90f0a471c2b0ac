/*
 * Runs the hub's WebRTC stack against a viewer process over UDP. One loop thread moves packets
 * between the stack and a single socket and paces H.264 units into it, while a second thread
 * gathers the viewer's output as lines. Offer, answer and candidates pass through the caller. The
 * answer has to be made before the loop starts, because from then on the stack belongs to the loop
 * thread; later candidates reach it through a queue under a lock.
 */
#include "tests/support/webrtc_loopback.hpp"

#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/live/webrtc/rtc_stack.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

namespace webrtc = live::webrtc;

namespace {

// The address bytes stay in network order, while the port is turned into host order.
webrtc::TransportAddress from_sockaddr(const sockaddr_storage& s) {
  webrtc::TransportAddress a;
  if (s.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(s);
    a.v6 = true;
    std::memcpy(a.ip.data(), &v6.sin6_addr, 16);
    a.port = ntohs(v6.sin6_port);
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
    std::memcpy(a.ip.data(), &v4.sin_addr, 4);
    a.port = ntohs(v4.sin_port);
  }
  return a;
}

// Byte 0 is the NAL header, so the slice header's first bit is the top bit of byte 1. A further
// slice of the same picture has that bit clear and stays in the picture's unit.
bool first_mb_is_zero(std::string_view unit) {
  // first_mb_in_slice is the slice header's first ue(v): value 0 is the single bit 1.
  return unit.size() > 1 && (static_cast<std::uint8_t>(unit[1]) & 0x80) != 0;
}

}  // namespace

std::vector<std::string> split_access_units(std::string_view s) {
  // NAL unit boundaries (start code positions).
  std::vector<std::pair<std::size_t, std::size_t>> nals;  // start code offset, payload offset
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      // A zero before the three-byte code belongs to it: 00 00 00 01 67 gives code offset 0 and
      // payload offset 4.
      nals.emplace_back(i > 0 && s[i - 1] == 0 ? i - 1 : i, i + 3);
      i += 2;
    }
  }
  std::vector<std::string> units;
  std::optional<std::size_t> unit_start;
  bool has_picture = false;
  for (std::size_t k = 0; k < nals.size(); ++k) {
    const auto [code_at, at] = nals[k];
    if (at >= s.size()) break;
    const auto end = k + 1 < nals.size() ? nals[k + 1].first : s.size();
    const auto type = static_cast<std::uint8_t>(s[at]) & 0x1f;
    const bool vcl = type == 1 || type == 5;
    // Types 6 to 9 (SEI, SPS, PPS, delimiter) can only open a unit. SPS, PPS, IDR, P gives two
    // units: the first three NALs together, then the P slice, whose arrival closes the first.
    const bool begins = vcl ? first_mb_is_zero(s.substr(at, end - at)) : (type >= 6 && type <= 9);
    if (begins && has_picture) {
      units.emplace_back(s.substr(*unit_start, code_at - *unit_start));
      unit_start.reset();
      has_picture = false;
    }
    if (!unit_start) unit_start = code_at;
    if (vcl) has_picture = true;
  }
  // Trailing parameter sets without a picture make no unit.
  if (unit_start && has_picture) units.emplace_back(s.substr(*unit_start));
  return units;
}

RtcLoopback::RtcLoopback() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("udp socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Bound to every address like the session's socket: the viewer (libnice) pairs no loopback
  // candidate with its own, and learns this side as peer-reflexive from its checks.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose a free port; getsockname then reads it for the candidate below.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("udp bind failed");
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  auto stack = webrtc::RtcStack::create(webrtc::RtcConfig::defaults().enable_h264(), std::chrono::steady_clock::now());
  if (!stack) throw std::runtime_error(stack.error().text);
  stack_ = std::move(*stack);
  if (!stack_->add_local_candidate(webrtc::TransportAddress::v4(127, 0, 0, 1, port_), "udp")) {
    throw std::runtime_error("host candidate refused");
  }
}

RtcLoopback::~RtcLoopback() {
  // The loop thread has to be joined before the socket it polls is closed.
  stop();
  if (fd_ >= 0) close(fd_);
}

// Uses the stack without the lock, so it must return before start() is called.
Result<std::string> RtcLoopback::answer(std::string_view offer_text) {
  auto offer = webrtc::parse_offer(offer_text);
  if (!offer) return std::unexpected(offer.error());
  auto answer = stack_->accept_offer(*offer);
  if (!answer) return std::unexpected(answer.error());
  return answer->to_sdp();
}

void RtcLoopback::add_remote_candidate(std::string line) {
  std::lock_guard lock(mutex_);
  candidates_.push_back(std::move(line));
}

// Units and rate are set before the thread exists, so the loop reads them without a lock. A rate
// of 0 becomes 1, since run() divides by it. Call it once per object: stop_ is not cleared again.
void RtcLoopback::start(std::vector<std::string> units, unsigned fps) {
  units_ = std::move(units);
  fps_ = fps == 0 ? 1 : fps;
  thread_ = std::thread([this] { run(); });
}

void RtcLoopback::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string RtcLoopback::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void RtcLoopback::run() {
  using clock = std::chrono::steady_clock;
  const auto interval = std::chrono::microseconds(1000000 / fps_);
  const auto start = clock::now();
  auto next_frame = start;
  std::optional<webrtc::MediaWriter> writer;
  std::uint64_t written = 0;
  char buffer[4096];
  while (!stop_) {
    {
      std::deque<std::string> lines;
      {
        std::lock_guard lock(mutex_);
        // Taking the whole queue at once keeps parsing and stack calls outside the lock. Lines
        // that do not parse are dropped.
        lines.swap(candidates_);
      }
      for (const auto& line : lines) {
        if (auto c = webrtc::parse_candidate(line)) (void)stack_->add_remote_candidate(*c);
      }
    }
    auto deadline = clock::now() + std::chrono::milliseconds(10);
    // Drains the stack until it reports a timeout, which means it has nothing more to send or tell
    // for now. An error ends the loop for good and stays readable through error().
    for (;;) {
      auto out = stack_->poll_output();
      if (!out) {
        std::lock_guard lock(mutex_);
        error_ = out.error().text;
        return;
      }
      if (auto* t = std::get_if<webrtc::Transmit>(&*out)) {
        // The socket is IPv4, so it cannot send to an IPv6 destination.
        if (t->destination.v6) continue;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr, t->destination.ip.data(), 4);
        to.sin_port = htons(t->destination.port);
        (void)sendto(fd_, t->bytes.data(), t->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        continue;
      }
      if (auto* e = std::get_if<webrtc::RtcEvent>(&*out)) {
        if (e->kind == webrtc::RtcEvent::Kind::kConnected) connected_ = true;
        if (e->kind == webrtc::RtcEvent::Kind::kMediaAdded) mid_ = e->mid;
        continue;
      }
      deadline = std::min(deadline, std::get<webrtc::RtcTimeout>(*out).at);
      break;
    }
    const auto now = clock::now();
    if (connected_ && !units_.empty() && now >= next_frame) {
      // Without a writer yet, the attempt is repeated at the next frame time.
      if (!writer) writer = stack_->writer(mid_);
      if (writer) {
        const auto pt = writer->payload_types().front();
        const auto& unit = units_[written % units_.size()];
        // Timestamps count in the 90 kHz RTP video clock: at 15 fps a frame is 6000 ticks, so the
        // fourth (written = 3) carries 18000. The count moves only on success, so a refused unit
        // is offered again.
        if (writer->write(pt, start + written * interval, static_cast<std::uint32_t>(written * (90000 / fps_)), unit)) {
          ++written;
          frames_ = written;
        }
      }
      // Counted from now and not from the missed slot, so a delay is not followed by a burst. The
      // continue sends the new packets before the loop sleeps.
      next_frame = now + interval;
      continue;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd_, POLLIN, 0};
    // At least 1 ms, as a deadline already past would give a negative timeout and block poll
    // forever; at most 10 ms, so that stop_ and new candidates are noticed soon.
    const int ready = poll(&p, 1, static_cast<int>(std::clamp<long long>(wait, 1, 10)));
    if (ready > 0) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const auto n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        (void)stack_->handle_input(webrtc::RtcReceive{clock::now(), from_sockaddr(from),
                                                      webrtc::TransportAddress::v4(127, 0, 0, 1, port_),
                                                      std::string_view(buffer, static_cast<std::size_t>(n))});
      }
    } else {
      (void)stack_->handle_input(webrtc::RtcTick{clock::now()});
    }
  }
}

ViewerProcess::ViewerProcess(std::vector<std::string> args) {
  std::vector<std::string> argv{kPython, "-B", (fakes_dir().parent_path() / "support" / "webrtc_viewer.py").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = spawn_piped(std::move(argv), "the WebRTC viewer");
  pid_ = child.pid;
  stdin_fd_ = child.stdin_fd;
  stdout_fd_ = child.stdout_fd;
  reader_ = std::thread([this] {
    std::string pending;
    char buffer[65536];
    // A copy, because the destructor resets the member while this thread may still be reading.
    const int fd = stdout_fd_;
    for (;;) {
      const auto n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t at;
      // A read may end inside a line: "ab\ncd" yields "ab", and "cd" waits for its line feed.
      while ((at = pending.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, at));
        }
        pending.erase(0, at + 1);
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    // Wakes waiters at once when the viewer is gone, instead of letting them run to their limit.
    ended_ = true;
    changed_.notify_all();
  });
}

ViewerProcess::~ViewerProcess() {
  // The reader thread ends when the viewer's output closes (it leaves when its input closes).
  const int out = stdout_fd_;
  // The output is withheld from stop_piped_child and closed after the join, so the reader cannot
  // read from a descriptor number already reused.
  stdout_fd_ = -1;
  {
    int no_output = -1;
    stop_piped_child(pid_, stdin_fd_, no_output, std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
  if (out >= 0) close(out);
}

void ViewerProcess::send_line(const std::string& line) {
  const auto text = line + "\n";
  std::size_t done = 0;
  // A pipe may take only part of the text. A failed write is not reported; the caller notices by
  // the missing reply.
  while (done < text.size()) {
    const auto n = write(stdin_fd_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> ViewerProcess::wait_line(const std::function<bool(const std::string&)>& match,
                                                    std::chrono::milliseconds limit, std::size_t from) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // `match` runs with the lock held, so it must not call lines() or wait_line() on this object.
  // Lines are searched before ended_ is looked at, so one that came just before the end is still
  // found.
  changed_.wait_for(lock, limit, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (match(lines_[i])) {
        found = lines_[i];
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::vector<std::string> ViewerProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace corvane::testing
