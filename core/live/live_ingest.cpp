#include "core/live/live_ingest.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/base/exception_text.hpp"
#include "core/capture/recorder_args.hpp"
#include "core/live/live_debug.hpp"
#include "core/live/ts_h264_demuxer.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/timers.hpp"

namespace corvane::live {

namespace asio = boost::asio;
using tap_socket = asio::local::stream_protocol::socket;
using boost::system::error_code;

namespace {

const logging::Logger kLog{"corvane_core::live_ingest"};

constexpr std::size_t kReadBufferBytes = 65536;

struct ReadOutcome {
  error_code ec;
  std::size_t bytes = 0;
};

asio::awaitable<ReadOutcome> read_some(tap_socket& socket, std::vector<std::uint8_t>& buffer) {
  ReadOutcome outcome;
  outcome.bytes =
      co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, outcome.ec));
  co_return outcome;
}

asio::awaitable<void> time_limit(std::chrono::seconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  error_code ignored;  // cancelled when the read wins
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

struct TimedRead {
  std::optional<std::size_t> bytes;  // none: the stream ended, failed or stayed silent
  std::string why;                   // when none
};

// Bytes of one read, or why there are none: the stream ended, failed or stayed silent for `limit`.
asio::awaitable<TimedRead> read_within(tap_socket& socket, std::vector<std::uint8_t>& buffer,
                                       std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (read_some(socket, buffer) || time_limit(limit));
  if (raced.index() != 0) co_return TimedRead{std::nullopt, fmt::format("no data for {} s", limit.count())};
  const ReadOutcome& read = std::get<0>(raced);
  if (read.ec == asio::error::eof || (!read.ec && read.bytes == 0)) co_return TimedRead{std::nullopt, "the tap closed"};
  if (read.ec) co_return TimedRead{std::nullopt, "read failed: " + read.ec.message()};
  co_return TimedRead{read.bytes, {}};
}

using SteadyTime = std::chrono::steady_clock::time_point;
using UnitPts = std::vector<std::optional<std::uint64_t>>;

// One connection's pictures on the hub's clock: the first unit with a timestamp counts as made
// when it arrived, and every later one that much later as its 90 kHz timestamp says. Pictures the
// recorder kept while nobody read arrive in one rush, and so are told apart from live ones by how
// far their timestamps lie behind the newest. Units before the connection's first IDR are left
// out: nothing can be decoded from them.
class TapTimeline {
 public:
  void push(LiveFrameRing& tap, std::vector<AccessUnit>& units, const UnitPts& pts) {
    const SteadyTime arrival = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < units.size(); ++i) {
      AccessUnit& unit = units[i];
      if (!started_ && !has_idr_slice(ByteView(unit.data(), unit.size()))) continue;
      started_ = true;
      const SteadyTime made = made_at(arrival, i < pts.size() ? pts[i] : std::nullopt);
      tap.push_frame(std::move(unit), arrival, made);
    }
    units.clear();
  }

 private:
  // A timestamp that runs backwards, or further ahead than any queue could hold, starts the clock
  // afresh (the encoder started again); one missing keeps the last offset from the arrival.
  SteadyTime made_at(SteadyTime arrival, std::optional<std::uint64_t> pts) {
    constexpr std::uint64_t kWrap = std::uint64_t{1} << 33;
    constexpr auto kFurthest = std::chrono::minutes(1);
    if (pts && anchor_) {
      const std::uint64_t ticks = (*pts + kWrap - anchor_->pts) % kWrap;
      const SteadyTime made = anchor_->arrival + std::chrono::microseconds(ticks * 1000 / 90);
      if (made >= last_made_ && made - arrival <= kFurthest) return remember(made, arrival);
    }
    if (pts) {
      anchor_ = Anchor{arrival, *pts};
      return remember(arrival, arrival);
    }
    return remember(arrival + offset_, arrival);
  }
  SteadyTime remember(SteadyTime made, SteadyTime arrival) {
    last_made_ = made;
    offset_ = made - arrival;
    return made;
  }

  struct Anchor {
    SteadyTime arrival;
    std::uint64_t pts = 0;
  };
  std::optional<Anchor> anchor_;
  SteadyTime last_made_{};
  std::chrono::steady_clock::duration offset_{};
  bool started_ = false;
};

bool stopped(const StopFlag& stop) { return stop->load(std::memory_order_acquire); }

}  // namespace

std::vector<std::string> reap_idle_ingests(LiveRegistry& registry, const config::LiveDebugParams& params) {
  const MonoTime now = registry.clock->mono_now();
  std::vector<std::string> reaped;
  std::lock_guard lock(registry.mutex);
  std::set<std::string, std::less<>> watched;
  for (const auto& [session, camera] : registry.session_cameras) watched.insert(camera);
  for (auto it = registry.camera_ingests.begin(); it != registry.camera_ingests.end();) {
    const IngestEntry& entry = it->second;
    const auto idle = now > entry.last_used ? std::chrono::duration_cast<std::chrono::seconds>(now - entry.last_used)
                                            : std::chrono::seconds{0};
    if (watched.contains(it->first) || static_cast<std::uint64_t>(idle.count()) < params.ingest_idle_grace_secs) {
      ++it;
      continue;
    }
    entry.stop->store(true, std::memory_order_release);
    reaped.push_back(it->first);
    it = registry.camera_ingests.erase(it);
  }
  return reaped;
}

std::vector<std::string> reap_idle_ingests(LiveRegistry& registry) {
  return reap_idle_ingests(registry, current_live_debug_params());
}

asio::awaitable<void> run_live_ingest(std::string camera_id, std::shared_ptr<LiveFrameRing> tap, StopFlag stop,
                                      LiveIngestTiming timing) {
  const auto path = capture::live_tap_socket_path(camera_id);
  const std::string where = path ? path->string() : path.error().text;
  const auto executor = co_await asio::this_coro::executor;
  std::vector<AccessUnit> units;
  while (!stopped(stop)) {
    tap_socket socket(executor);
    error_code ec;
    if (!path) ec = asio::error::not_found;
    if (!ec) {
      // Close-on-exec from the start: no child the hub starts keeps the tap's one connection.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) ec = error_code(errno, boost::system::system_category());
      if (!ec) socket.assign(asio::local::stream_protocol(), fd, ec);
      if (ec && fd >= 0) ::close(fd);
    }
    if (!ec) {
      const asio::local::stream_protocol::endpoint endpoint(path->native());
      co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      // Nothing listens while the recorder is down or restarting; that is normal, so no log.
      co_await runtime::pause_for(timing.connect_retry);
      continue;
    }
    kLog.info("lm-live ingest connected camera_id={} socket={}", camera_id, where);
    std::vector<std::uint8_t> buffer(kReadBufferBytes);
    TsH264Demuxer demuxer;
    TapTimeline timeline;
    UnitPts pts;
    std::string ended = "stopped";
    while (!stopped(stop)) {
      // Read afresh each time, so a changed knob applies from the next read.
      const std::uint64_t secs = std::clamp<std::uint64_t>(current_live_debug_params().tap_read_timeout_secs, 1, 3600);
      const std::chrono::seconds limit{static_cast<std::int64_t>(secs)};
      const auto read = co_await read_within(socket, buffer, limit);
      if (!read.bytes) {
        ended = read.why;
        break;
      }
      demuxer.push_bytes(ByteView(buffer.data(), *read.bytes), units, &pts);
      timeline.push(*tap, units, pts);
      pts.clear();
    }
    kLog.info("lm-live ingest connection ended camera_id={} socket={} reason={}", camera_id, where, ended);
    demuxer.flush(units, &pts);
    timeline.push(*tap, units, pts);
    pts.clear();
    socket.close(ec);
    co_await runtime::pause_for(timing.reconnect_pause);
  }
}

asio::awaitable<void> run_supervised_live_ingest(std::string camera_id, std::shared_ptr<LiveFrameRing> tap,
                                                 StopFlag stop, LiveIngestTiming timing, LiveIngestRunner run) {
  if (!run)
    run = [](std::string id, std::shared_ptr<LiveFrameRing> ring, StopFlag flag, LiveIngestTiming t) {
      return run_live_ingest(std::move(id), std::move(ring), std::move(flag), t);
    };
  auto pause = timing.restart_first;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    std::string reason = "ended by itself";
    try {
      co_await run(camera_id, tap, stop, timing);
    } catch (...) {
      reason = "failed: " + exception_text(std::current_exception());
    }
    if (stopped(stop)) {
      kLog.info("lm-live ingest ended camera_id={} reason=stopped (no session needs it)", camera_id);
      co_return;
    }
    if (std::chrono::steady_clock::now() - started >= timing.restart_most) pause = timing.restart_first;
    kLog.warn("lm-live ingest ended camera_id={} reason={}; a session still needs it, restart in {} ms", camera_id,
              reason, pause.count());
    co_await runtime::pause_for(pause);
    if (stopped(stop)) {
      kLog.info("lm-live ingest ended camera_id={} reason=stopped (no session needs it)", camera_id);
      co_return;
    }
    pause = std::min(pause * 2, timing.restart_most);
  }
}

}  // namespace corvane::live
