#include "core/lumetra/sessions/download_session.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/base/unique_fd.hpp"
#include "core/capture/ffmpeg_exec.hpp"
#include "core/env/ffmpeg_locate.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cloud_api/session_status.hpp"
#include "core/lumetra/packages/evidence_zip.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/lumetra/segments/window_math.hpp"
#include "core/lumetra/sessions/relay_protocol.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/lumetra/shared_state/session_registry.hpp"
#include "core/net/url.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/run_on.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const logging::Logger kLog{"corvane_core::lumetra::download_session"};

constexpr const char* kNoRelayText =
    "远程下载通道尚未开通，这次下载没能开始；可以先在打包台电脑上直接看录像，或联系管理员开通远程通道。";
constexpr const char* kNoSegmentText = "这段时间的录像已经不在了（可能已被清理），下载组不了包。";
constexpr const char* kNoFfmpegText =
    "录像组件异常（ffmpeg 不可用），这次下载组不了包；已自动记录，请稍后重试或联系支持。";
constexpr const char* kNoFiltersText =
    "这台电脑的录像组件缺少水印烧录能力，这次下载没能开始；请更新 Corvane 后重试，或联系支持处理。";
constexpr const char* kRelayFailedText = "远程下载通道连接失败，请检查网络后重新下载。";
constexpr const char* kBuilderAbortText = "组包任务异常：";
constexpr const char* kViewerLeftText = "传输中断：观看端已断开，下载未完成，请重新下载。";
constexpr const char* kWaitTimeoutText = "这次下载没能完成（等待超时），请重新发起。";
constexpr const char* kNotConfirmedText = "传输中断：下载端没有确认收齐，文件可能不完整，请重新下载。";

// Filters the trace line and brand marks need, tested in this order.
constexpr const char* kNeededFilters[] = {"drawtext", "overlay", "scale2ref", "format", "colorchannelmixer"};

constexpr std::uint64_t kProgressBytes = 1'048'576;
constexpr auto kProgressInterval = std::chrono::seconds(2);

using Client = net::WebSocketClient;

// The builder task's end, handed to the waiting session.
struct BuildSlot {
  // Beside the session, not on its strand: the build must not hold up the relay.
  explicit BuildSlot(const asio::any_io_executor& executor)
      : strand(asio::make_strand(runtime::inner_executor(executor))), ready(strand, 1) {}
  asio::strand<asio::any_io_executor> strand;
  std::mutex mutex;
  std::optional<Result<fs::path>> outcome;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ready;
  asio::cancellation_signal cancel;  // emitted on `strand` only
};

std::string abort_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return std::string(kBuilderAbortText) + "cancelled";
    return std::string(kBuilderAbortText) + e.what();
  } catch (const std::exception& e) {
    return std::string(kBuilderAbortText) + e.what();
  } catch (...) {
    return std::string(kBuilderAbortText) + "unknown exception";
  }
}

void start_builder(const std::shared_ptr<BuildSlot>& slot, PackageJob job, PackageBuildOptions options) {
  asio::co_spawn(
      slot->strand, build_download_package(std::move(job), std::move(options)),
      asio::bind_cancellation_slot(slot->cancel.slot(), [slot](std::exception_ptr error, Result<fs::path> result) {
        {
          std::lock_guard lock(slot->mutex);
          if (error) {
            slot->outcome = fail(abort_text(error));
          } else {
            slot->outcome = std::move(result);
          }
        }
        slot->ready.try_send(boost::system::error_code{});
      }));
}

asio::awaitable<void> builder_ended(std::shared_ptr<BuildSlot> slot) {
  co_await slot->ready.async_receive(asio::use_awaitable);
}

asio::awaitable<void> remove_files(std::vector<fs::path> paths) {
  co_await runtime::run_blocking([paths = std::move(paths)] {
    for (const fs::path& p : paths) {
      std::error_code ignored;
      fs::remove(p, ignored);
    }
  });
}

asio::awaitable<std::optional<std::uint64_t>> file_size_of(fs::path path) {
  co_return co_await runtime::run_blocking([path = std::move(path)]() -> std::optional<std::uint64_t> {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(size);
  });
}

// The duration ffmpeg reports for a segment, or the estimate from the file times.
asio::awaitable<double> segment_duration(const fs::path& ffmpeg, const SegmentFile& segment, const SegmentFile* next,
                                         std::uint32_t segment_seconds, std::chrono::milliseconds limit) {
  platform::Command probe;
  probe.program = ffmpeg.string();
  probe.args = {"-hide_banner", "-i", segment.path.string()};
  probe.std_in = platform::Input::null();
  probe.std_out = platform::Output::discard();
  probe.std_err = platform::Output::capture();
  auto ran = co_await platform::run_async(std::move(probe), limit);
  if (ran) {
    const auto reported = parse_ffmpeg_duration(ran->std_err);
    if (reported && *reported > 0.05) co_return *reported;
  }
  WallTime end = segment_end_estimate(segment, next, segment_seconds);
  const WallTime cap = segment.start + std::chrono::seconds(2 * static_cast<std::int64_t>(segment_seconds));
  end = std::min(end, cap);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - segment.start).count();
  co_return static_cast<double>(ms) / 1000.0;
}

// Whether the filter listing of the ffmpeg holds every filter the package needs.
asio::awaitable<bool> has_package_filters(const fs::path& ffmpeg, std::chrono::milliseconds limit) {
  platform::Command listing;
  listing.program = ffmpeg.string();
  listing.args = {"-hide_banner", "-filters"};
  listing.std_in = platform::Input::null();
  listing.std_out = platform::Output::capture();
  listing.std_err = platform::Output::discard();
  auto ran = co_await platform::run_async(std::move(listing), limit);
  if (!ran) co_return false;
  for (const char* filter : kNeededFilters) {
    if (!env::find_key_value_line(ran->std_out, filter)) co_return false;
  }
  co_return true;
}

std::string frame_text(const nlohmann::json& frame) {
  return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Prepared {
  TimeRange range;
  std::vector<SegmentFile> segments;
  fs::path ffmpeg;
  CutSpan cut;
};

// Steps up to the package build: range, relay, segments, ffmpeg, filters, durations, cut.
asio::awaitable<Result<Prepared>> prepare(const ClaimedSession& session, const std::string& kind,
                                          LumetraRuntime& shared, const fs::path& folder, std::uint32_t segment_seconds,
                                          const DownloadTiming& timing) {
  auto range = download_time_range(
      kind, parse_optional_rfc3339(session.range_start_at), parse_optional_rfc3339(session.range_end_at),
      parse_optional_rfc3339(session.window_opened_at), parse_optional_rfc3339(session.window_closed_at));
  if (!range) co_return std::unexpected(range.error());
  if (!session.relay) co_return fail(kNoRelayText);

  Prepared out;
  out.range = *range;
  const WallTime now = shared.clock().wall_now();
  const auto listed = co_await runtime::run_blocking([&folder] { return list_segments_sorted(folder); });
  const auto usable = usable_segments(listed, now, segment_seconds);
  for (const SegmentFile* s : segments_in_padded_window(usable, range->start, range->end, segment_seconds)) {
    out.segments.push_back(*s);
  }
  if (out.segments.empty()) co_return fail(kNoSegmentText);

  auto ffmpeg = co_await capture::validate_ffmpeg_binary();
  if (!ffmpeg) co_return fail(kNoFfmpegText);
  out.ffmpeg = std::move(*ffmpeg);
  if (!co_await has_package_filters(out.ffmpeg, timing.probe_limit)) co_return fail(kNoFiltersText);

  std::vector<TimedSegment> timeline;
  for (std::size_t i = 0; i < out.segments.size(); ++i) {
    const SegmentFile* next = i + 1 < out.segments.size() ? &out.segments[i + 1] : nullptr;
    const double duration =
        co_await segment_duration(out.ffmpeg, out.segments[i], next, segment_seconds, timing.probe_limit);
    timeline.push_back({out.segments[i].start, duration});
  }
  auto cut = concat_cut_span(timeline, range->start, range->end);
  if (!cut) co_return std::unexpected(cut.error());
  out.cut = *cut;
  co_return out;
}

std::string package_file_name(const ClaimedSession& session, const std::string& kind, const std::string& stem,
                              const std::string& stamp, WallTime range_start) {
  if (kind == "event") {
    return event_video_file_name(stem, session.event_type, parse_optional_rfc3339(session.event_at), range_start);
  }
  if (kind == "evidence") return fmt::format("lumetra-evidence-{}-{}.zip", stem, stamp);
  return fmt::format("lumetra-{}-{}.mp4", stem, stamp);
}

class Session {
 public:
  Session(HubApiTarget target, ClaimedSession session, std::shared_ptr<LumetraRuntime> shared, fs::path folder,
          std::uint32_t segment_seconds, DownloadOptions options)
      : target_(std::move(target)),
        session_(std::move(session)),
        shared_(std::move(shared)),
        folder_(std::move(folder)),
        segment_seconds_(segment_seconds),
        options_(std::move(options)) {}

  asio::awaitable<void> run() {
    const std::string kind = session_.download_kind.value_or("window");
    auto prepared = co_await prepare(session_, kind, *shared_, folder_, segment_seconds_, options_.timing);
    if (!prepared) co_return co_await failure_exit(prepared.error().text);

    auto connected = co_await connect_relay(relay_address(*session_.relay), options_.timing.relay);
    if (!connected) {
      kLog.warn("lumetra: 批三 download {} 连中继失败：{}", id(), net::redact_relay_token(connected.error().text));
      co_return co_await failure_exit(kRelayFailedText);
    }
    relay_ = std::move(*connected);

    const std::string stem = session_.shipment_no.value_or("lumetra");
    const auto opened = parse_optional_rfc3339(session_.window_opened_at);
    const std::string stamp = local_file_time_text(opened.value_or(prepared->range.start));
    const std::string file_name = package_file_name(session_, kind, stem, stamp, prepared->range.start);
    start_build(*prepared, kind, stem, fmt::format("lumetra-{}-{}.mp4", stem, stamp));

    auto package = co_await wait_for_package_and_viewer();
    if (!package) {
      co_await waiting_cleanup();
      co_return co_await failure_exit(package.error().text);
    }
    co_await transfer(*package, file_name);
  }

 private:
  const std::string& id() const { return session_.session_id; }

  asio::awaitable<void> failure_exit(std::string text) {
    co_await report_session_failed(target_, id(), std::move(text));
    co_await lumetra_session_unmark_running(*shared_, id());
  }

  void start_build(const Prepared& prepared, const std::string& kind, const std::string& stem, std::string video_name) {
    PackageJob job;
    job.target = target_;
    job.ffmpeg_path = prepared.ffmpeg;
    job.segments = prepared.segments;
    job.watermark_text = session_.watermark.text;
    job.session_id = id();
    job.download_kind = kind;
    job.window_id = session_.window_id;
    job.shipment_no = stem;
    job.hub_id = target_.hub_id;
    job.video_name = std::move(video_name);
    job.event_id = session_.event_id;
    job.event_type = session_.event_type;
    job.event_at = session_.event_at;
    job.axis_start = prepared.cut.offset_sec;
    job.axis_dur = prepared.cut.length_sec;
    job.range_start_at = prepared.range.start;
    job.range_end_at = prepared.range.end;
    job.window_opened_at = parse_optional_rfc3339(session_.window_opened_at);
    job.window_closed_at = parse_optional_rfc3339(session_.window_closed_at);
    builder_ = std::make_shared<BuildSlot>(executor_);
    start_builder(builder_, std::move(job), options_.package);
  }

  // The package path once the package is there and the viewer has joined, or the failure text.
  asio::awaitable<Result<fs::path>> wait_for_package_and_viewer() {
    // The waiting phase touches the stamp too: a preparation plus a full wait may pass the
    // watchdog's limit while the session is healthy.
    co_await lumetra_session_touch_progress(*shared_);
    asio::steady_timer deadline(executor_);
    deadline.expires_after(options_.timing.wait_limit);
    bool joined = false;
    for (;;) {
      // A relay frame that wins a turn cancels the builder's wait even when the builder's signal
      // has just been taken by it; the stored outcome is what counts.
      if (!package_ && !failure_) take_build_outcome();
      if (failure_) co_return fail(*failure_);
      if (joined && package_) co_return *package_;
      auto timer = [&deadline]() -> asio::awaitable<void> { co_await deadline.async_wait(asio::use_awaitable); };
      if (!package_ && !joined) {
        auto first = co_await runtime::race(builder_ended(builder_), relay_->next_message(), timer());
        if (first.index() == 0) take_build_outcome();
        if (first.index() == 1) joined = on_relay_frame(std::get<1>(first));
        if (first.index() == 2) failure_ = kWaitTimeoutText;
      } else if (!package_) {
        auto first = co_await runtime::race(builder_ended(builder_), timer());
        if (first.index() == 0) take_build_outcome();
        if (first.index() == 1) failure_ = kWaitTimeoutText;
      } else {
        auto first = co_await runtime::race(relay_->next_message(), timer());
        if (first.index() == 0) joined = on_relay_frame(std::get<0>(first));
        if (first.index() == 1) failure_ = kWaitTimeoutText;
      }
    }
  }

  void take_build_outcome() {
    std::lock_guard lock(builder_->mutex);
    if (!builder_->outcome) return;
    if (*builder_->outcome) {
      package_ = **builder_->outcome;
    } else {
      failure_ = builder_->outcome->error().text;
    }
  }

  // Whether the viewer has joined.
  bool on_relay_frame(const Client::Message& message) {
    if (message.kind == Client::MessageKind::ended || message.kind == Client::MessageKind::error) {
      failure_ = kViewerLeftText;
      return false;
    }
    if (message.kind != Client::MessageKind::text) return false;
    const RelayControl control = parse_relay_control(message.data);
    if (control.kind == RelayControl::Kind::kPeerJoined) return true;
    if (control.kind == RelayControl::Kind::kPeerTimeout) failure_ = peer_timeout_text();
    return false;
  }

  std::vector<fs::path> work_files() const {
    std::vector<fs::path> out;
    if (!usable_package_session_id(id()) || !options_.package.work_dir) return out;
    auto dir = options_.package.work_dir();
    if (!dir) return out;
    out.push_back(*dir / ("lm-b3-" + id() + ".mp4"));
    out.push_back(*dir / ("lm-b3-" + id() + ".zip"));
    return out;
  }

  asio::awaitable<void> waiting_cleanup() {
    // The builder may still be writing; its files go all the same.
    auto slot = builder_;
    asio::post(slot->strand, [slot] { slot->cancel.emit(asio::cancellation_type::terminal); });
    std::vector<fs::path> doomed;
    if (package_) doomed.push_back(*package_);
    for (fs::path& p : work_files()) doomed.push_back(std::move(p));
    co_await remove_files(std::move(doomed));
    relay_.reset();
  }

  asio::awaitable<void> transfer_cleanup(const fs::path& package) {
    co_await remove_files({package});
    relay_.reset();
    co_await failure_exit(kViewerLeftText);
  }

  asio::awaitable<void> report_progress(std::optional<std::uint64_t> total, std::uint64_t sent) {
    co_await post_session_status(target_, id(), "active", std::nullopt, total, sent);
    co_await lumetra_session_touch_progress(*shared_);
    reported_bytes_ = sent;
    reported_at_ = shared_->clock().mono_now();
  }

  asio::awaitable<void> transfer(fs::path package, std::string file_name) {
    const auto& timing = options_.timing;
    const std::uint64_t size = (co_await file_size_of(package)).value_or(0);
    const nlohmann::json meta = {
        {"file_name", file_name}, {"mime_type", "video/mp4"}, {"total_bytes", size}, {"type", "meta"}};
    if (!co_await relay_->send_text(frame_text(meta), timing.send_limit)) co_return co_await transfer_cleanup(package);
    co_await report_progress(size, 0);

    auto file = co_await runtime::run_blocking([&package] {
      auto fd = std::make_shared<UniqueFd>(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
      return *fd ? fd : nullptr;
    });
    if (!file) co_return co_await transfer_cleanup(package);
    std::uint64_t sent = 0;
    for (;;) {
      // A full chunk unless the file ends first.
      auto chunk = co_await runtime::run_blocking([file]() -> std::optional<std::string> {
        std::string buffer(kRelayChunkBytes, '\0');
        std::size_t got = 0;
        while (got < buffer.size()) {
          const ssize_t n = ::read(file->get(), buffer.data() + got, buffer.size() - got);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return std::nullopt;
          if (n == 0) break;
          got += static_cast<std::size_t>(n);
        }
        buffer.resize(got);
        return buffer;
      });
      if (!chunk) co_return co_await transfer_cleanup(package);
      if (chunk->empty()) break;
      if (!co_await relay_->send_binary(*chunk, timing.send_limit)) co_return co_await transfer_cleanup(package);
      sent += chunk->size();
      const auto since = shared_->clock().mono_now() - reported_at_;
      if (sent - reported_bytes_ >= kProgressBytes ||
          std::chrono::duration_cast<std::chrono::seconds>(since) >= kProgressInterval) {
        co_await report_progress(std::nullopt, sent);
      }
    }
    file.reset();

    // End confirmation.
    (void)co_await relay_->send_text(frame_text({{"reason", "eof"}, {"type", "end"}}), timing.send_limit);
    asio::steady_timer deadline(executor_);
    deadline.expires_after(timing.end_ack_limit);
    bool confirmed = false;
    for (bool waiting = true; waiting;) {
      auto timer = [&deadline]() -> asio::awaitable<void> { co_await deadline.async_wait(asio::use_awaitable); };
      auto first = co_await runtime::race(relay_->next_message(), timer());
      if (first.index() == 1) break;
      const Client::Message& message = std::get<0>(first);
      switch (message.kind) {
        case Client::MessageKind::ended:
        case Client::MessageKind::error: waiting = false; break;
        case Client::MessageKind::text:
          if (parse_relay_control(message.data).kind == RelayControl::Kind::kEndAck) {
            confirmed = true;
            waiting = false;
          }
          break;
        case Client::MessageKind::binary:
        case Client::MessageKind::control: break;
      }
    }

    co_await remove_files({package});
    if (confirmed) {
      co_await post_session_status(target_, id(), "ended", std::nullopt, std::nullopt, sent);
    } else {
      co_await report_session_failed(target_, id(), kNotConfirmedText);
    }
    (void)co_await relay_->close(std::nullopt, timing.send_limit);
    relay_.reset();
    co_await lumetra_session_unmark_running(*shared_, id());
  }

 public:
  asio::any_io_executor executor_;

 private:
  HubApiTarget target_;
  ClaimedSession session_;
  std::shared_ptr<LumetraRuntime> shared_;
  fs::path folder_;
  std::uint32_t segment_seconds_;
  DownloadOptions options_;
  std::unique_ptr<Client> relay_;
  std::shared_ptr<BuildSlot> builder_;
  std::optional<fs::path> package_;
  std::optional<std::string> failure_;
  std::uint64_t reported_bytes_ = 0;
  MonoTime reported_at_{};
};

}  // namespace

asio::awaitable<void> run_lumetra_download_session(HubApiTarget target, ClaimedSession session,
                                                   std::shared_ptr<LumetraRuntime> shared, fs::path segment_folder,
                                                   std::uint32_t segment_seconds, DownloadOptions options) {
  Session run(std::move(target), std::move(session), std::move(shared), std::move(segment_folder), segment_seconds,
              std::move(options));
  run.executor_ = co_await asio::this_coro::executor;
  co_await run.run();
}

}  // namespace corvane::lumetra
