// The live ingest against the recorder's real tap (Debian's ffmpeg on the recorder's own command
// line) and against a loopback stand-in that stalls on cue; the idle-ingest reaper on a test clock.
#include "core/live/live_ingest.hpp"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/capture/recorder_args.hpp"
#include "core/config/hub_config.hpp"
#include "core/live/live_debug.hpp"
#include "core/live/ts_h264_demuxer.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/runtime/timers.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/tap_recorder.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/ts_packets.hpp"

using namespace corvane;
using namespace corvane::live;
using namespace std::chrono_literals;
namespace ts = corvane::testing::ts;
using corvane::testing::eventually;

namespace {

constexpr std::string_view kIngestTarget = "corvane_core::live_ingest";

std::string connected_line(const std::string& camera_id) {
  return "lm-live ingest connected camera_id=" + camera_id +
         " socket=" + capture::live_tap_socket_path(camera_id)->string();
}

// Puts the process's live knobs back as they were.
class LiveKnobs {
 public:
  LiveKnobs() : saved_(current_live_debug_params()) {}
  ~LiveKnobs() { live_debug_state_changed(saved_); }
  void set_tap_read_timeout(std::uint64_t secs) {
    auto p = current_live_debug_params();
    p.tap_read_timeout_secs = secs;
    live_debug_state_changed(p);
  }

 private:
  config::LiveDebugParams saved_;
};

// One run_live_ingest on a runtime of its own; stopped (and awaited) when the object goes.
class IngestRun {
 public:
  explicit IngestRun(std::string camera_id)
      : camera_id_(std::move(camera_id)),
        ring(std::make_shared<LiveFrameRing>()),
        stop(std::make_shared<std::atomic<bool>>(false)) {
    runtime_.spawn([this]() -> boost::asio::awaitable<void> {
      co_await run_live_ingest(camera_id_, ring, stop);
      ended = true;
    });
  }
  ~IngestRun() {
    stop->store(true);
    eventually([&] { return ended.load(); });
  }

  // Frames pushed since the last call, oldest first, as a session reader follows them.
  std::vector<RingFrame> take_new() {
    std::vector<RingFrame> out;
    while (auto frame = ring->next_frame_after_for_tests(last_)) {
      last_ = frame->seq;
      out.push_back(std::move(*frame));
    }
    return out;
  }
  std::uint64_t last_seq() const { return last_; }

 private:
  std::string camera_id_;
  runtime::TaskRuntime runtime_{1, "ingest-test"};
  std::uint64_t last_ = 0;

 public:
  std::shared_ptr<LiveFrameRing> ring;
  StopFlag stop;
  std::atomic<bool> ended{false};
};

// The start of the line that ends a connection; its reason follows.
std::string ended_prefix(const std::string& camera_id) {
  return "lm-live ingest connection ended camera_id=" + camera_id +
         " socket=" + capture::live_tap_socket_path(camera_id)->string() + " reason=";
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

bool is_annexb_with_4_byte_codes(const AccessUnit& unit) {
  if (unit.size() < 5 || unit[0] != 0 || unit[1] != 0 || unit[2] != 0 || unit[3] != 1) return false;
  // Written form: every unit behind 00 00 00 01, none a delimiter; splitting and rewriting is the identity.
  const auto again = annexb_access_unit_for_tests(unit);
  return again && *again == unit;
}

bool has_delimiter(const AccessUnit& unit) {
  for (ByteView nal : split_annexb_nals_for_tests(unit)) {
    if ((nal[0] & 0x1F) == 9) return true;
  }
  return false;
}

config::LumetraSection tap_camera(const std::string& camera_id) {
  config::LumetraSection settings;
  settings.source_type = "lavfi";
  settings.camera_id = camera_id;
  settings.live_enabled = true;
  settings.segment_seconds = 2;
  return settings;
}

capture::CaptureInputConfig lavfi_capture() {
  capture::CaptureInputConfig capture;
  capture.width = 640;
  capture.height = 480;
  capture.fps = 15;
  return capture;
}

// A stand-in for the recorder's tap: listens on the camera's tap socket, serves what the test gives
// it and reports when the ingest hangs up.
class TapStandIn {
 public:
  explicit TapStandIn(std::filesystem::path socket) : socket_(std::move(socket)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const bool fits = socket_.native().size() < sizeof addr.sun_path;
    if (fits) std::memcpy(addr.sun_path, socket_.c_str(), socket_.native().size());
    if (!fits || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << socket_;
    }
  }
  ~TapStandIn() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove(socket_, ignored);
  }

  bool accept_within(std::chrono::seconds deadline) {
    if (!readable(listener_, deadline)) return false;
    if (conn_ >= 0) ::close(conn_);
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  void send(const ts::Bytes& bytes) {
    ASSERT_EQ(::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void hang_up() {
    ::close(conn_);
    conn_ = -1;
  }
  // Whether the ingest closed the connection within the deadline.
  bool closed_by_peer_within(std::chrono::seconds deadline) {
    char byte = 0;
    return readable(conn_, deadline) && ::recv(conn_, &byte, 1, 0) == 0;
  }

 private:
  static bool readable(int fd, std::chrono::seconds deadline) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(deadline).count())) == 1;
  }
  std::filesystem::path socket_;
  int listener_ = -1;
  int conn_ = -1;
};

}  // namespace

TEST(LiveIngest, FillsTheRingFromTheRecordersTapAndReconnectsAcrossRestartsAndStalls) {
  LiveKnobs knobs;
  corvane::testing::TempDir dir;
  const auto segments = dir / "segments";
  std::filesystem::create_directories(segments);
  const auto tap = corvane::testing::HeldTapPort::take_or_throw("ingest-test-");
  const std::string& camera_id = tap.camera_id();
  auto args = capture::build_recorder_ffmpeg_args(tap_camera(camera_id), segments, lavfi_capture());
  ASSERT_TRUE(args.has_value()) << args.error().text;
  const std::string connected = connected_line(camera_id);
  auto log = corvane::testing::LogCapture::of_target(kIngestTarget);

  // Started before the recorder: nothing listens yet, so it retries without a word.
  IngestRun ingest(camera_id);
  auto ffmpeg = corvane::testing::start_ffmpeg(*args);
  // A slow encoder start can outlast a read's time limit, so connections are counted, not matched.
  const auto connects = [&] { return count_of(log.messages("INFO"), connected); };
  const auto more_units_than = [&](std::uint64_t seq) {
    return eventually([&] {
      ingest.take_new();
      return ingest.last_seq() > seq;
    });
  };
  ASSERT_TRUE(eventually([&] { return connects() >= 1; })) << log.text();

  std::vector<RingFrame> frames;
  const auto idr_seen = [&] {
    for (auto& f : ingest.take_new()) frames.push_back(std::move(f));
    return std::any_of(frames.begin(), frames.end(), [](const RingFrame& f) { return has_idr_slice(*f.unit); });
  };
  ASSERT_TRUE(eventually(idr_seen)) << corvane::testing::stop_with_sigint(ffmpeg).std_err;
  ASSERT_TRUE(eventually([&] {
    for (auto& f : ingest.take_new()) frames.push_back(std::move(f));
    return frames.size() >= 10;
  }));
  for (const RingFrame& f : frames) {
    EXPECT_TRUE(is_annexb_with_4_byte_codes(*f.unit)) << "unit " << f.seq;
    EXPECT_FALSE(has_delimiter(*f.unit)) << "unit " << f.seq;
  }

  // The recorder restarts: the ingest keeps trying quietly and connects to the new one.
  auto stopped = corvane::testing::stop_with_sigint(ffmpeg);
  ASSERT_TRUE(stopped.status.has_value()) << stopped.std_err;
  const std::size_t connects_before_restart = connects();
  const std::uint64_t seq_before_restart = ingest.last_seq();
  ffmpeg = corvane::testing::start_ffmpeg(*args);
  ASSERT_TRUE(eventually([&] { return connects() > connects_before_restart; })) << log.text();
  // The old stream's units were all pushed by then (each as its last byte came); the new stream's follow.
  ingest.take_new();
  ASSERT_GE(ingest.last_seq(), seq_before_restart);
  ASSERT_TRUE(more_units_than(ingest.last_seq() + 5)) << log.text();

  // A stalled recorder: the read gives up while ffmpeg is still stopped (the tap's PES packets
  // carry their length, so every unit was already in the ring; the flush of a pending one is
  // proved with the stand-in below); after it resumes, the ingest connects again.
  knobs.set_tap_read_timeout(1);
  ASSERT_EQ(::kill(ffmpeg.pid(), SIGSTOP), 0);
  const std::size_t connects_before_stall = connects();
  // The read under way may still have the earlier limit.
  const std::string stalled = ended_prefix(camera_id) + "no data for ";
  const bool gave_up = eventually([&] {
    const auto lines = log.messages("INFO");
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(stalled); });
  });
  ASSERT_EQ(::kill(ffmpeg.pid(), SIGCONT), 0);
  ASSERT_TRUE(gave_up) << log.text();
  ASSERT_TRUE(eventually([&] { return connects() > connects_before_stall; })) << log.text();
  ingest.take_new();
  ASSERT_TRUE(more_units_than(ingest.last_seq() + 5)) << log.text();

  // Stopped while connected: the task ends after its read and the pause.
  ingest.stop->store(true);
  EXPECT_TRUE(eventually([&] { return ingest.ended.load(); }));
  // Its client gone, ffmpeg waits in accept for the next one and a SIGINT would not end it.
  EXPECT_TRUE(ffmpeg.kill_tree());
  const auto waited = ffmpeg.wait_for(corvane::testing::kFfmpegDeadline);
  EXPECT_TRUE(waited && waited->has_value());
  // Connections and their ends, each with its reason, are all it ever said.
  const std::string ended = "INFO " + ended_prefix(camera_id);
  for (const auto& line : log.tagged()) {
    EXPECT_TRUE(line == "INFO " + connected || line.starts_with(ended)) << line;
  }
  EXPECT_GE(count_of(log.tagged(), ended + "the tap closed"), 1u) << log.text();  // the restart
  const auto said = log.tagged();
  EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& l) {
    return l.starts_with(ended + "no data for ");
  })) << log.text();  // the stall
}

TEST(LiveIngest, AStalledStreamHasItsPendingUnitFlushedBeforeTheReconnect) {
  LiveKnobs knobs;
  knobs.set_tap_read_timeout(1);
  const auto held = corvane::testing::HeldTapPort::take_or_throw("ingest-stall-");
  const std::string& camera_id = held.camera_id();
  TapStandIn tap(held.tap_socket());
  auto log = corvane::testing::LogCapture::of_target(kIngestTarget);
  IngestRun ingest(camera_id);

  ASSERT_TRUE(tap.accept_within(60s));
  // Unit a is complete once unit b starts; b is complete only when the stream ends.
  tap.send(ts::cat({ts::tables(), ts::video(ts::picture(0x65, 0xA1)), ts::video(ts::picture(0x41, 0xB2))}));
  // Unit a is sequence 0, which a follower never reads; b can only come from the flush.
  std::vector<RingFrame> frames;
  ASSERT_TRUE(eventually([&] {
    for (auto& f : ingest.take_new()) frames.push_back(std::move(f));
    return !frames.empty();
  }));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, 1u);
  EXPECT_EQ(*frames[0].unit, ts::expected_unit(0x41, 0xB2));
  EXPECT_EQ(ingest.ring->oldest_frame_seq_for_tests(), 0u);
  // The silence ended the connection: the ingest hangs up and comes back.
  EXPECT_TRUE(tap.closed_by_peer_within(60s));
  ASSERT_TRUE(tap.accept_within(60s));
  EXPECT_TRUE(eventually([&] { return count_of(log.messages("INFO"), connected_line(camera_id)) == 2; })) << log.text();
  EXPECT_EQ(count_of(log.messages("INFO"), ended_prefix(camera_id) + "no data for 1 s"), 1u) << log.text();

  // A new connection starts with an empty demuxer: video without tables gives nothing, not even at
  // the end of the stream.
  tap.send(ts::cat({ts::video(ts::picture(0x65, 0xC3)), ts::video(ts::picture(0x41, 0xD4))}));
  tap.hang_up();
  ASSERT_TRUE(tap.accept_within(60s));
  EXPECT_TRUE(eventually([&] { return count_of(log.messages("INFO"), connected_line(camera_id)) == 3; })) << log.text();
  EXPECT_EQ(count_of(log.messages("INFO"), ended_prefix(camera_id) + "the tap closed"), 1u) << log.text();
  EXPECT_EQ(ingest.ring->oldest_frame_seq_for_tests(), 0u);
  EXPECT_FALSE(ingest.ring->next_frame_after_for_tests(1));
  ingest.stop->store(true);
  EXPECT_TRUE(eventually([&] { return ingest.ended.load(); }));
}

TEST(LiveIngest, StopWhileNothingListensEndsTheTaskQuietly) {
  const auto tap = corvane::testing::HeldTapPort::take_or_throw("ingest-idle-");
  const std::string& camera_id = tap.camera_id();
  auto log = corvane::testing::LogCapture::of_target(kIngestTarget);
  auto ingest = std::make_unique<IngestRun>(camera_id);
  ingest->stop->store(true);
  EXPECT_TRUE(eventually([&] { return ingest->ended.load(); }));
  EXPECT_EQ(ingest->ring->oldest_frame_seq_for_tests(), 0u);
  EXPECT_TRUE(log.tagged().empty()) << log.text();
}

TEST(LiveIngest, AnIngestThatEndsWhileNeededIsLoggedAndStartedAgainWithAGrowingPause) {
  auto log = corvane::testing::LogCapture::of_target(kIngestTarget);
  auto ring = std::make_shared<LiveFrameRing>();
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> runs{0};
  std::atomic<bool> ended{false};
  LiveIngestTiming timing;
  timing.restart_first = 10ms;
  timing.restart_most = 40ms;
  // Fails three times, then runs as an ingest does until its stop flag is set.
  LiveIngestRunner runner = [&](std::string, std::shared_ptr<LiveFrameRing>, StopFlag flag,
                                LiveIngestTiming) -> boost::asio::awaitable<void> {
    if (++runs <= 3) throw std::runtime_error("tap socket exploded");
    while (!flag->load()) co_await runtime::pause_for(5ms);
  };
  runtime::TaskRuntime tasks{1, "ingest-supervision"};
  tasks.spawn([&]() -> boost::asio::awaitable<void> {
    co_await run_supervised_live_ingest("cam-s", ring, stop, timing, runner);
    ended = true;
  });
  ASSERT_TRUE(eventually([&] { return runs.load() == 4; })) << log.text();
  const auto warnings = log.messages("WARN");
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "lm-live ingest ended camera_id=cam-s reason=failed: tap socket exploded; a session still "
                          "needs it, restart in 10 ms",
                          "lm-live ingest ended camera_id=cam-s reason=failed: tap socket exploded; a session still "
                          "needs it, restart in 20 ms",
                          "lm-live ingest ended camera_id=cam-s reason=failed: tap socket exploded; a session still "
                          "needs it, restart in 40 ms",
                      }));
  // No session needs it any more: it ends for good, and says so.
  stop->store(true);
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(runs.load(), 4);
  EXPECT_EQ(log.messages("INFO"),
            std::vector<std::string>{"lm-live ingest ended camera_id=cam-s reason=stopped (no session needs it)"});
}

namespace {

class ReaperTest : public ::testing::Test {
 protected:
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  LiveRegistry registry{clock};
  config::LiveDebugParams params = default_live_debug_params();

  IngestEntry& add_ingest(const std::string& camera) {
    std::lock_guard lock(registry.mutex);
    auto& e = registry.camera_ingests[camera];
    e.tap = std::make_shared<LiveFrameRing>();
    e.stop = std::make_shared<std::atomic<bool>>(false);
    e.last_used = clock->mono_now();
    return e;
  }
  bool registered(const std::string& camera) {
    std::lock_guard lock(registry.mutex);
    return registry.camera_ingests.contains(camera);
  }
};

}  // namespace

TEST_F(ReaperTest, AnIdleIngestIsStoppedAtTheGraceAndOneWithASessionNever) {
  params.ingest_idle_grace_secs = 30;
  const StopFlag idle = add_ingest("cam-idle").stop;
  const StopFlag watched = add_ingest("cam-watched").stop;
  {
    std::lock_guard lock(registry.mutex);
    registry.session_cameras["session-1"] = "cam-watched";
  }

  clock->advance(29s + 999ms);  // 29 whole seconds: one less than the grace
  EXPECT_TRUE(reap_idle_ingests(registry, params).empty());
  EXPECT_FALSE(idle->load());
  EXPECT_TRUE(registered("cam-idle"));

  clock->advance(1ms);
  EXPECT_EQ(reap_idle_ingests(registry, params), std::vector<std::string>{"cam-idle"});
  EXPECT_TRUE(idle->load());
  EXPECT_FALSE(registered("cam-idle"));

  clock->advance(std::chrono::hours(24));
  EXPECT_TRUE(reap_idle_ingests(registry, params).empty());
  EXPECT_FALSE(watched->load());
  EXPECT_TRUE(registered("cam-watched"));

  // Its session gone, the long-idle ingest goes at the next pass.
  {
    std::lock_guard lock(registry.mutex);
    registry.session_cameras.clear();
  }
  EXPECT_EQ(reap_idle_ingests(registry, params), std::vector<std::string>{"cam-watched"});
  EXPECT_TRUE(watched->load());
}

TEST_F(ReaperTest, UseRenewsTheGraceAndTheKnobIsReadAtEachPass) {
  LiveKnobs knobs;
  auto p = current_live_debug_params();
  p.ingest_idle_grace_secs = 5;
  live_debug_state_changed(p);
  add_ingest("cam-1");
  clock->advance(4s);
  {
    std::lock_guard lock(registry.mutex);
    registry.camera_ingests["cam-1"].last_used = clock->mono_now();
  }
  clock->advance(4s);
  EXPECT_TRUE(reap_idle_ingests(registry).empty());
  p.ingest_idle_grace_secs = 10;
  live_debug_state_changed(p);
  clock->advance(1s);  // 5 s idle: past the old grace, short of the new one
  EXPECT_TRUE(reap_idle_ingests(registry).empty());
  clock->advance(5s);
  EXPECT_EQ(reap_idle_ingests(registry), std::vector<std::string>{"cam-1"});
}

TEST_F(ReaperTest, ARingHeldByAReaderOutlivesItsIngest) {
  std::shared_ptr<LiveFrameRing> reader = add_ingest("cam-1").tap;
  std::weak_ptr<LiveFrameRing> watch = reader;
  reader->push_frame({0, 0, 0, 1, 0x65});
  reader->push_frame({0, 0, 0, 1, 0x41});
  clock->advance(std::chrono::seconds(params.ingest_idle_grace_secs));
  ASSERT_EQ(reap_idle_ingests(registry, params).size(), 1u);
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(reader->next_frame_after_for_tests(0)->seq, 1u);
  reader.reset();
  EXPECT_TRUE(watch.expired());
}

namespace {

// Another account's try at a camera's tap: a connect to the tap number on 127.0.0.1 and one to the
// tap socket, each read while it gives pictures and then kept open as long as the stream lasts.
// Prints "tcp <errno name or read N>;unix <the same>" once both were tried.
constexpr std::string_view kTapAttacker = R"(
import errno, socket, sys
held, results = [], []
for name, family, address in (("tcp", socket.AF_INET, ("127.0.0.1", int(sys.argv[1]))),
                              ("unix", socket.AF_UNIX, sys.argv[2])):
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        s.connect(address)
    except OSError as e:
        results.append(name + " " + errno.errorcode.get(e.errno, str(e.errno)))
        continue
    got = b""
    while len(got) < 188 * 10:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    results.append("%s read %d" % (name, len(got)))
    held.append(s)
print(";".join(results), flush=True)
for s in held:
    while s.recv(65536):
        pass
)";

}  // namespace

TEST(LiveIngest, AnotherAccountNeitherWatchesTheTapNorKeepsTheIngestOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (another account)";
  corvane::testing::TempDir dir;
  const auto segments = dir / "segments";
  std::filesystem::create_directories(segments);
  const auto tap = corvane::testing::HeldTapPort::take_or_throw("ingest-attacker-");
  auto args = capture::build_recorder_ffmpeg_args(tap_camera(tap.camera_id()), segments, lavfi_capture());
  ASSERT_TRUE(args.has_value()) << args.error().text;
  auto ffmpeg = corvane::testing::start_ffmpeg(*args);
  const auto socket = tap.tap_socket();
  ASSERT_TRUE(eventually([&] {
    return corvane::testing::unix_socket_listening(socket) || corvane::testing::tcp_port_listening(tap.port());
  })) << corvane::testing::stop_with_sigint(ffmpeg).std_err;

  // The attacker comes first, before the hub's ingest has connected.
  const auto report = dir / "attacker.out";
  const UniqueFd out(::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out);
  platform::Command attack;
  attack.program = "/usr/bin/setpriv";
  attack.args = {"--reuid=65534",
                 "--regid=65534",
                 "--clear-groups",
                 "/usr/bin/python3",
                 "-c",
                 std::string(kTapAttacker),
                 std::to_string(tap.port()),
                 socket.string()};
  attack.std_in = platform::Input::null();
  attack.std_out = platform::Output::file(out.get());
  attack.std_err = platform::Output::discard();
  auto attacker = platform::spawn(attack);
  ASSERT_TRUE(attacker) << attacker.error().text;
  std::string line;
  ASSERT_TRUE(eventually([&] {
    line = corvane::testing::read_file(report);
    return line.find('\n') != std::string::npos;
  }));
  EXPECT_EQ(line, "tcp ECONNREFUSED;unix EACCES\n");

  // The hub's own ingest still reaches the tap and gets pictures.
  IngestRun ingest(tap.camera_id());
  EXPECT_TRUE(eventually([&] {
    ingest.take_new();
    return ingest.last_seq() >= 10;
  })) << line;
  (void)attacker->kill_tree();

  // A recorder killed outright leaves its socket file behind; the next start listens all the same.
  (void)ffmpeg.kill_tree(SIGKILL);
  ASSERT_TRUE(std::filesystem::is_socket(socket));
  const std::uint64_t seq_before_restart = ingest.last_seq();
  args = capture::build_recorder_ffmpeg_args(tap_camera(tap.camera_id()), segments, lavfi_capture());
  ASSERT_TRUE(args.has_value()) << args.error().text;
  ffmpeg = corvane::testing::start_ffmpeg(*args);
  EXPECT_TRUE(eventually([&] {
    ingest.take_new();
    return ingest.last_seq() > seq_before_restart;
  })) << corvane::testing::stop_with_sigint(ffmpeg).std_err;
}
