#include "tests/support/live_glass_rig.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/capture/recorder_args.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ffmpeg_segments.hpp"

namespace corvane::testing {

namespace {

using namespace std::chrono_literals;

// Generous: a loaded machine starts Python, GStreamer and ffmpeg slowly.
constexpr auto kStepLimit = std::chrono::minutes(2);

[[noreturn]] void rig_failed(const std::string& what) { throw std::runtime_error("glass rig: " + what); }

// The pause before a recorder that ended is started again, as the hub's recorder task pauses.
constexpr auto kRecorderBackoff = std::chrono::seconds(1);
// How much of an ended recorder's standard error a failure's message keeps.
constexpr std::size_t kStderrTail = 2000;

std::string stderr_tail(std::string err) {
  if (err.size() > kStderrTail) err = "..." + err.substr(err.size() - kStderrTail);
  err = text::to_valid_utf8(err);
  return err.empty() ? std::string("(nothing on standard error)") : err;
}

}  // namespace

// The recorder's ffmpeg kept running as the hub's recorder task keeps it: started again whenever it
// ends. A camera that stays silent for longer than the RTSP read time-out (a loaded machine's
// camera, above all while it prepares its stream for a new client) ends ffmpeg, and the hub's
// recorder task then starts it again; a single unwatched ffmpeg would leave the ring empty for good.
// Its own thread waits on the child, so its standard error is drained as it comes.
class LiveGlassRig::RecorderKeeper {
 public:
  explicit RecorderKeeper(std::vector<std::string> args) : args_(std::move(args)), thread_([this] { run(); }) {}
  ~RecorderKeeper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  RecorderKeeper(const RecorderKeeper&) = delete;
  RecorderKeeper& operator=(const RecorderKeeper&) = delete;

  // How often it started, whether it runs now, and how each run ended.
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out = fmt::format("started {} time(s), {}", starts_, running_ ? "running" : "not running");
    // The first ends and the last: a camera that never answers makes one a second.
    constexpr std::size_t kShown = 3;
    for (std::size_t i = 0; i < ends_.size(); ++i) {
      if (i == kShown && ends_.size() > 2 * kShown) {
        out += fmt::format("\n({} more ends)", ends_.size() - 2 * kShown);
        i = ends_.size() - kShown;
      }
      out += fmt::format("\nend {}: {}", i + 1, ends_[i]);
    }
    if (running_) out += "\nstandard error of the running one:\n" + stderr_tail(current_err_);
    return out;
  }

 private:
  void run() {
    for (;;) {
      platform::Command command;
      command.program = "ffmpeg";
      command.args = args_;
      command.std_in = platform::Input::null();
      command.std_out = platform::Output::discard();
      command.std_err = platform::Output::capture(256 * 1024);
      auto child = platform::spawn(command);
      {
        std::lock_guard lock(mutex_);
        ++starts_;
        running_ = child.has_value();
        current_err_.clear();
        if (!child) ends_.push_back("not started: " + child.error().text);
      }
      if (child) keep(*child);
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, kRecorderBackoff, [&] { return stopping_; })) return;
    }
  }

  // Waits on `child` until it ends or the keeper stops (then kills it).
  void keep(platform::Child& child) {
    for (;;) {
      // Short waits: each one pumps the child's standard error, and the stop flag is seen between them.
      const auto waited = child.wait_for(200ms);
      const std::string err = child.take_stderr();
      std::lock_guard lock(mutex_);
      current_err_ += err;
      if (!waited || *waited) {
        ends_.push_back((waited ? (*waited)->describe() : "not waited for: " + waited.error().text) + "\n" +
                        stderr_tail(current_err_));
        running_ = false;
        return;
      }
      if (stopping_) break;
    }
    // Teardown: the wait below reaps it either way.
    (void)child.kill_tree();
    (void)child.wait_for(kFfmpegDeadline);
    std::lock_guard lock(mutex_);
    running_ = false;
  }

  const std::vector<std::string> args_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool running_ = false;
  std::size_t starts_ = 0;
  std::vector<std::string> ends_;
  std::string current_err_;  // of the running child
  std::thread thread_;       // last: it runs on everything above
};

LiveGlassRig::LiveGlassRig(unsigned fps, Ingest ingest)
    : fps_(fps),
      ingest_(ingest),
      camera_(FakeRtspCamera::Numbered{"/cam", true, fps}),
      tap_(HeldTapPort::take_or_throw("glass-")) {
  config::LumetraSection settings;
  settings.source_type = "rtsp";
  settings.camera_id = tap_.camera_id();
  settings.live_enabled = true;
  settings.segment_seconds = 60;
  capture::CaptureInputConfig capture;
  capture.device = camera_.address();
  capture.width = 640;
  capture.height = 360;
  capture.fps = fps_;
  auto args = capture::build_recorder_ffmpeg_args(settings, folder_.path(), capture);
  if (!args) rig_failed("recorder arguments: " + args.error().text);
  recorder_ = std::make_unique<RecorderKeeper>(std::move(*args));
  // A step that fails ends what the steps before it started: a destructor runs only for a rig that
  // was made, and a thread still running when its object goes would end the process.
  try {
    connect();
  } catch (...) {
    tear_down();
    throw;
  }
}

void LiveGlassRig::start_ingest() {
  if (ingest_started_) return;
  ingest_started_ = true;
  tasks_.spawn([this]() -> boost::asio::awaitable<void> {
    co_await live::run_live_ingest(tap_.camera_id(), ring_, stop_);
    ingest_ended_ = true;
  });
}

void LiveGlassRig::stall_camera(std::chrono::milliseconds pause) {
  camera_.freeze();
  std::this_thread::sleep_for(pause);  // the stall itself, not a wait for something
  camera_.thaw();
}

void LiveGlassRig::connect() {
  if (ingest_ == Ingest::kFirst) {
    start_ingest();
    // Frames in the ring: the recorder reads the camera and serves its tap.
    if (!eventually([&] { return ring_->newest_idr_frame().has_value(); }, kStepLimit)) {
      rig_failed("no key frame reached the ring\n" + recorder_and_ingest_text());
    }
  } else if (!eventually([&] { return unix_socket_listening(tap_.tap_socket()); }, kStepLimit)) {
    rig_failed("the recorder's tap never listened\n" + recorder_and_ingest_text());
  }

  auto channels = live::make_live_peer_channels();
  signals_.emplace(std::move(channels.signal_tx));
  auto events = std::make_shared<runtime::BoundedReceiver<live::LivePeerEvent>>(std::move(channels.event_rx));
  live::LivePeerDeps deps;
  deps.host_addresses = [] { return std::vector<live::webrtc::TransportAddress>(); };  // 127.0.0.1 only
  session_ = std::thread([ring = ring_, fps = fps_, rx = std::move(channels.signal_rx),
                          tx = std::move(channels.event_tx), deps = std::move(deps)]() mutable {
    live::live_peer_session(ring, fps, std::move(rx), std::move(tx), std::move(deps));
  });

  viewer_ = std::make_unique<ViewerProcess>(std::vector<std::string>{"--numbered"});
  const auto offer_line = viewer_->wait_line([](const std::string& l) { return l.starts_with("offer "); }, kStepLimit);
  if (!offer_line) rig_failed("the viewer made no offer:\n" + viewer_text());
  signals_->send(live::peer_signal::Offer{nlohmann::json::parse(offer_line->substr(6)).get<std::string>()});
  const auto next_event = [&]() -> std::optional<live::LivePeerEvent> {
    for (;;) {
      auto got = events->recv_blocking_for(kStepLimit);
      if (!got) return std::nullopt;
      if (!std::holds_alternative<live::peer_event::BytesSent>(*got)) return std::move(*got);
    }
  };
  auto answer = next_event();
  if (!answer || !std::holds_alternative<live::peer_event::Answer>(*answer)) rig_failed("the session did not answer");
  viewer_->send_line("answer " + nlohmann::json(std::get<live::peer_event::Answer>(*answer).sdp).dump());
  // The offer came after gathering: every candidate line is there already.
  for (const auto& line : viewer_->lines()) {
    if (line.starts_with("candidate ")) signals_->send(live::peer_signal::RemoteCandidate{line.substr(10)});
  }
  auto connected = next_event();
  if (!connected || !std::holds_alternative<live::peer_event::Connected>(*connected)) {
    rig_failed("the viewer did not connect:\n" + viewer_text());
  }
  connected_at_ = std::chrono::steady_clock::now();
  // Byte totals keep coming: drained so that the session never waits on its event channel.
  pump_ = std::thread([events] {
    while (events->recv_blocking_for(std::chrono::hours(1)).has_value()) {
    }
  });
}

LiveGlassRig::~LiveGlassRig() { tear_down(); }

void LiveGlassRig::tear_down() {
  if (signals_) signals_->send(live::peer_signal::Close{});
  signals_.reset();
  if (session_.joinable()) session_.join();
  if (pump_.joinable()) pump_.join();
  viewer_.reset();
  floor_.reset();
  stop_->store(true);
  if (ingest_started_) eventually([&] { return ingest_ended_.load(); }, kStepLimit);
  recorder_.reset();
}

std::optional<GlassFrame> next_glass_frame(ViewerProcess& viewer, std::size_t& from, std::chrono::milliseconds limit,
                                           GlassRefusals* refused, std::optional<double> max_age_ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto line =
        viewer.wait_line([](const std::string& l) { return l.starts_with("glass ") || l.starts_with("misread "); },
                         std::max(left, 0ms), from);
    if (!line) return std::nullopt;
    const auto lines = viewer.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i] == *line) {
        from = i + 1;
        break;
      }
    }
    if (line->starts_with("misread ")) {
      if (refused) ++refused->misread;
      continue;
    }
    GlassFrame frame;
    if (std::sscanf(line->c_str(), "glass %u %lf", &frame.number, &frame.age_ms) != 2) return std::nullopt;
    if (max_age_ms && frame.age_ms > *max_age_ms) {
      if (refused) ++refused->impossible_age;
      continue;
    }
    return frame;
  }
}

FreshFrame first_fresh_frame(const std::function<std::optional<GlassFrame>(std::chrono::milliseconds)>& next,
                             std::chrono::steady_clock::time_point deadline) {
  FreshFrame out;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return out;
    const auto frame = next(left);
    if (!frame) return out;
    if (out.youngest_ms < 0 || frame->age_ms < out.youngest_ms) out.youngest_ms = frame->age_ms;
    if (frame->age_ms < 1000) {
      out.fresh = frame;
      return out;
    }
  }
}

std::vector<double> glass_ages(const std::function<std::optional<GlassFrame>(std::chrono::milliseconds)>& next,
                               std::size_t count, std::chrono::steady_clock::time_point deadline) {
  std::vector<double> ages;
  while (ages.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    const auto frame = next(left);
    if (!frame) break;
    ages.push_back(frame->age_ms);
  }
  return ages;
}

double quantile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double LiveGlassRig::oldest_possible_ms() const {
  // One millisecond more: both ends read the clock in whole milliseconds.
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count() + 1;
}

std::optional<GlassFrame> LiveGlassRig::next_hub(std::chrono::milliseconds limit) {
  return next_glass_frame(*viewer_, hub_from_, limit, &hub_refused_, oldest_possible_ms());
}

std::optional<GlassFrame> LiveGlassRig::next_floor(std::chrono::milliseconds limit) {
  if (!floor_) {
    floor_ = std::make_unique<ViewerProcess>(
        std::vector<std::string>{"--numbered", "--rtsp", fmt::format("rtsp://{}", camera_.address())});
  }
  return next_glass_frame(*floor_, floor_from_, limit, &floor_refused_, oldest_possible_ms());
}

void LiveGlassRig::skip_to_now() {
  if (viewer_) hub_from_ = viewer_->lines().size();
  if (floor_) floor_from_ = floor_->lines().size();
}

std::string LiveGlassRig::recorder_and_ingest_text() const {
  const auto newest = ring_->newest_frame();
  return fmt::format(
      "tap {} {}; ingest {}, {} unit(s) pushed, newest {}\nrecorder: {}", tap_.tap_socket().string(),
      unix_socket_listening(tap_.tap_socket()) ? "listening" : "not listening",
      ingest_ended_.load() ? "ended" : "running", ring_->next_push_seq(),
      newest ? fmt::format("{:.1f} s ago",
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - newest->arrival).count())
             : std::string("none"),
      recorder_->text());
}

std::string LiveGlassRig::viewer_text() const {
  return viewer_ ? fmt::format("{}", fmt::join(viewer_->lines(), "\n")) : std::string();
}

}  // namespace corvane::testing
