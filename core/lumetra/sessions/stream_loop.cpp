#include "core/lumetra/sessions/stream_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/base/json_writer.hpp"
#include "core/lumetra/cloud_api/session_status.hpp"
#include "core/lumetra/sessions/relay_protocol.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/timers.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;
using Message = net::WebSocketClient::Message;
using MessageKind = net::WebSocketClient::MessageKind;

namespace {

class WebSocketLink final : public RelayLink {
 public:
  WebSocketLink(std::unique_ptr<net::WebSocketClient> client, std::chrono::steady_clock::duration send_limit)
      : client_(std::move(client)), send_limit_(send_limit) {}
  asio::awaitable<Message> next_message() override { co_return co_await client_->next_message(); }
  asio::awaitable<Status> send_text(std::string text) override {
    co_return co_await client_->send_text(text, send_limit_);
  }
  asio::awaitable<Status> send_binary(std::string_view bytes) override {
    co_return co_await client_->send_binary(bytes, send_limit_);
  }
  asio::awaitable<void> close() override {
    // The peer's answer is not needed; a short wait lets it come before the connection goes.
    (void)co_await client_->close(std::nullopt, std::chrono::seconds(5));
  }

 private:
  std::unique_ptr<net::WebSocketClient> client_;
  std::chrono::steady_clock::duration send_limit_;
};

// One read of at most `want` bytes at `position` of the file; none when it cannot be opened or read.
std::optional<std::size_t> read_once(const std::filesystem::path& path, std::uint64_t position, char* out,
                                     std::size_t want) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ssize_t got = -1;
  do {
    got = ::pread(fd, out, want, static_cast<off_t>(position));
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got < 0) return std::nullopt;
  return static_cast<std::size_t>(got);
}

std::string end_frame(const char* reason) { return codec::json_text({{"reason", reason}, {"type", "end"}}); }

}  // namespace

std::unique_ptr<RelayLink> websocket_relay_link(std::unique_ptr<net::WebSocketClient> client,
                                                std::chrono::steady_clock::duration send_limit) {
  return std::make_unique<WebSocketLink>(std::move(client), send_limit);
}

StreamSelection make_stream_selection(std::vector<SegmentFile> files) {
  StreamSelection out;
  for (const SegmentFile& file : files) out.total_bytes += file.size;
  out.files = std::move(files);
  return out;
}

std::size_t read_stream_chunk(const StreamSelection& selection, std::uint64_t offset, std::span<char> buffer) {
  std::size_t filled = 0;
  std::uint64_t position = offset;
  while (filled < buffer.size()) {
    // Locate the position; files of size 0 hold no offset.
    std::uint64_t before = 0;
    const SegmentFile* file = nullptr;
    for (const SegmentFile& candidate : selection.files) {
      if (position < before + candidate.size) {
        file = &candidate;
        break;
      }
      before += candidate.size;
    }
    if (!file) break;
    const std::uint64_t rel = position - before;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - filled, file->size - rel));
    const auto got = read_once(file->path, rel, buffer.data() + filled, want);
    if (!got) return 0;
    if (*got == 0) break;  // shorter than listed: the data end here
    filled += *got;
    position += *got;
  }
  return filled;
}

asio::awaitable<void> run_relay_stream_loop(RelayLink& link, const StreamSelection& selection,
                                            const HubApiTarget& target, const std::string& session_id,
                                            const Clock& clock, StreamLoopTiming timing) {
  const std::uint64_t total = selection.total_bytes;
  std::uint64_t offset = 0;
  std::uint64_t highest = 0;
  bool sending = total > 0;
  bool at_end = total == 0;
  bool end_sent = false;
  bool stop = false;
  const MonoTime started = clock.mono_now();
  MonoTime last_report = started;
  std::uint64_t last_reported = 0;
  std::vector<char> buffer(kStreamChunkBytes);

  auto report_ended = [&](std::optional<std::string> error) -> asio::awaitable<void> {
    co_await post_session_status(target, session_id, "ended", std::move(error), std::nullopt, highest);
  };

  for (;;) {
    if ((sending || at_end) && offset >= total && !end_sent) {
      (void)co_await link.send_text(end_frame("eof"));
      end_sent = true;
      sending = false;
      at_end = false;
    }
    if (stop) co_return;
    if (clock.mono_now() - started > timing.limit) {
      (void)co_await link.send_text(end_frame("session_timeout"));
      co_await report_ended(std::string("session_timeout"));
      co_return;
    }

    // The received message races the chunk read (or the tick); a read that loses still finishes on
    // the pool before the pass goes on, and its bytes are read again later.
    std::optional<Message> received;
    std::optional<std::size_t> read;
    if (sending) {
      auto chunk = [&]() -> asio::awaitable<std::size_t> {
        co_return co_await runtime::run_blocking(
            [&selection, &buffer, offset] { return read_stream_chunk(selection, offset, buffer); });
      };
      auto first = co_await runtime::race(link.next_message(), chunk());
      if (first.index() == 0) {
        received = std::move(std::get<0>(first));
      } else {
        read = std::get<1>(first);
      }
    } else {
      auto first = co_await runtime::race(link.next_message(), runtime::pause_for(timing.tick));
      if (first.index() == 0) received = std::move(std::get<0>(first));
    }

    if (received) {
      switch (received->kind) {
        case MessageKind::text: {
          const RelayControl control = parse_relay_control(received->data);
          switch (control.kind) {
            case RelayControl::Kind::kPeerGone:
              co_await report_ended(std::string("user_closed"));
              stop = true;
              break;
            case RelayControl::Kind::kSeek:
              offset = std::min(control.byte_offset, total);
              end_sent = false;
              sending = control.byte_offset < total;
              at_end = total > 0 && control.byte_offset >= total;
              break;
            case RelayControl::Kind::kEndAck:
              if (end_sent) {
                co_await report_ended(std::nullopt);
                stop = true;
              }
              break;
            case RelayControl::Kind::kPeerJoined:
            case RelayControl::Kind::kPeerTimeout:
            case RelayControl::Kind::kError:
            case RelayControl::Kind::kOther: break;
          }
          break;
        }
        case MessageKind::ended:
        case MessageKind::error:
          co_await report_ended(std::string("user_closed"));
          stop = true;
          break;
        case MessageKind::binary:
        case MessageKind::control: break;
      }
      continue;
    }
    if (!read) continue;  // the tick

    if (*read == 0) {
      if (!end_sent) {
        (void)co_await link.send_text(end_frame("eof"));
        end_sent = true;
      }
      sending = false;
      continue;
    }
    // A send, once started, is completed: a frame cannot be abandoned half-written.
    if (!co_await link.send_binary(std::string_view(buffer.data(), *read))) {
      co_await report_ended(std::string("user_closed"));
      stop = true;
      continue;
    }
    offset += *read;
    highest = std::max(highest, offset);
    const MonoTime now = clock.mono_now();
    if (highest - last_reported >= kStreamReportBytes ||
        (highest > last_reported && now - last_report >= timing.report_pace)) {
      const bool go_on =
          co_await post_session_status(target, session_id, "active", std::nullopt, std::nullopt, highest);
      last_report = clock.mono_now();
      last_reported = highest;
      if (!go_on) stop = true;
    }
  }
}

}  // namespace corvane::lumetra
