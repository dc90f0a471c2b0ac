// Remote stream sessions end to end: segment files written by the test, the fake cloud's status
// route and its relay with a scripted viewer. What the viewer received (frames in order, bytes and
// their hash), the reports the cloud saw and the registry afterwards. Times are scaled down.
#include "core/lumetra/sessions/stream_session.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/hash.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/lumetra/shared_state/session_registry.hpp"
#include "core/runtime/run_on.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/runtime/timers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/log_lines.hpp"
#include "tests/unit/lumetra/segment_support.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using testing::FakeCloud;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::logged;
using ::testing::Not;
using testing_support::at;

// Runs run_remote_stream_session from start to finish against a fake cloud. A test writes segment
// files, scripts the viewer with set_relay_viewer, runs the session and then reads the cloud's log
// through reports(), frames() and relay_close(). HookedLink sits between the session and the real
// relay link to change files, delay sends or inject failures at a known moment. Files are judged
// against a fixed 10:30:00, while waits use real time shortened in options(). The log covers every
// session since it was last cleared, so tests that run several clear or reset it in between.
constexpr const char* kStreamStatusPath = "/api/wms/lumetra/sessions/status";
constexpr const char* kNotJoinedText = "观看端一直没有连上，这次播放没能开始，请重新打开试试。";
constexpr const char* kExpiredText = "远程通道的凭证已过期，这次播放没能开始，请重新打开。";
constexpr const char* kGoneText = "这段时间的录像已经不在了（可能已被清理），无法播放。";

// A fixed wall time (segment names and ages) with the real monotonic clock (the scaled waits).
class FixedWallClock final : public Clock {
 public:
  explicit FixedWallClock(WallTime wall) : wall_(wall) {}
  WallTime wall_now() const override { return wall_; }
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }

 private:
  WallTime wall_;
};

// A port on loopback where nothing listens.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the system choose a free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // bind does not write the chosen port back into addr, so it has to be asked for.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Bytes of one test file: its index and position mixed, so a misplaced byte shows.
std::string file_bytes(int index, std::uint64_t size) {
  std::string out(size, '\0');
  // i * 31 alone repeats every 256 bytes; i / 251 breaks that period. For file 0, position 0 gives
  // 0 and position 256 gives 7936 + 1, which is 1 after the mask. The index shifts the whole
  // pattern by 101 from one file to the next.
  for (std::uint64_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 31 + static_cast<std::uint64_t>(index) * 101 + i / 251) & 0xff);
  return out;
}

// One entry of a viewer script: an object with a single key, whose value stays null for steps that
// take no argument.
json step(const char* key, json value = nullptr) { return json{{key, std::move(value)}}; }
json viewer_sends(const char* type) { return step("send_json", {{"type", type}}); }
// The offset counts from the start of all files joined together, not within one file.
json seek_to(std::uint64_t offset) { return step("send_json", {{"byte_offset", offset}, {"type", "seek"}}); }

// Forwards to the real link; the test may act before the meta frame goes, fail it, or throw.
class HookedLink final : public RelayLink {
 public:
  struct Hooks {
    // Runs once the files are listed and their sizes are in the meta frame, but before any data
    // goes out. That is the moment at which tests delete or shorten a file.
    std::function<void()> before_meta;
    // Gives the session an error Status, as a failed send would, whereas throw_on_meta sends an
    // exception through the coroutine.
    bool fail_meta = false;
    bool throw_on_meta = false;
    std::chrono::milliseconds send_delay{0};  // before each binary frame: a slow viewer
  };
  HookedLink(std::unique_ptr<RelayLink> inner, Hooks hooks) : inner_(std::move(inner)), hooks_(std::move(hooks)) {}
  asio::awaitable<net::WebSocketClient::Message> next_message() override { co_return co_await inner_->next_message(); }
  asio::awaitable<Status> send_text(std::string text) override {
    // Matches the compact form of the JSON; with a space after the colon the hooks would not fire.
    if (text.find(R"("type":"meta")") != std::string::npos) {
      if (hooks_.before_meta) hooks_.before_meta();
      // Returns without forwarding, so the viewer receives no meta frame.
      if (hooks_.fail_meta) co_return fail("injected send failure");
      if (hooks_.throw_on_meta) throw std::runtime_error("injected fault");
    }
    co_return co_await inner_->send_text(std::move(text));
  }
  asio::awaitable<Status> send_binary(std::string_view bytes) override {
    // Suspends the coroutine instead of blocking its thread, so timers and incoming messages are
    // still served. To the session it looks like a send that takes this long.
    if (hooks_.send_delay > 0ms) co_await runtime::pause_for(hooks_.send_delay);
    co_return co_await inner_->send_binary(bytes);
  }
  asio::awaitable<void> close() override { co_await inner_->close(); }

 private:
  std::unique_ptr<RelayLink> inner_;
  Hooks hooks_;
};

class StreamSessionTest : public ::testing::Test {
 protected:
  StreamSessionTest() {
    fs::create_directories(segments_);
    ok_reports();
  }

  // Also has to be called after cloud_.reset(), which drops the routes. The one response answers
  // however many reports a session sends.
  void ok_reports() {
    cloud_.add_route(
        {{"method", "POST"}, {"path", kStreamStatusPath}, {"responses", json::array({{{"json", {{"ok", true}}}}})}});
  }

  HubApiTarget target() const {
    HubApiTarget t;
    t.api_base = cloud_.base_url();
    t.bearer = cloud_.anon_key();
    t.hub_id = "hub-1";
    // A new pool for each call, so sessions share no HTTP connection.
    t.pool = std::make_shared<net::HttpPool>();
    return t;
  }

  // Limits are so long that none is reached unless a test lowers it, while the periodic checks run
  // every 20 ms to keep the tests quick.
  static StreamSessionOptions options() {
    StreamSessionOptions o;
    o.timing.join_limit = 60s;
    o.timing.watch_limit = 60s;
    o.timing.watch_check = 20ms;
    o.timing.relay.retry_pause = 100ms;
    o.timing.relay.attempt_limit = 60s;
    o.timing.loop.tick = 20ms;
    // With an hour between timed reports, progress is reported only when another 1048576 bytes
    // have gone out.
    o.timing.loop.report_pace = 1h;  // only the byte rule, unless a test scales it
    o.timing.loop.limit = 1h;
    return o;
  }

  // Ends in two slashes, so sessions built with session() also exercise the trimming of the URL.
  std::string relay_url() const { return fmt::format("ws://127.0.0.1:{}//", cloud_.service_port()); }

  // A window from 10:00:00 to 10:03:00 on the relay with `token`.
  ClaimedSession session(std::string id, std::string token) const {
    ClaimedSession s;
    s.session_id = std::move(id);
    s.mode = "stream";
    s.window_id = "w-1";
    s.window_opened_at = "2024-05-01T10:00:00Z";
    // Leaves room for the three one-minute files that write_files creates at most.
    s.window_closed_at = "2024-05-01T10:03:00Z";
    s.relay = RelayInfo{relay_url(), std::move(token), "2024-05-01T11:00:00Z"};
    return s;
  }

  // Files from 10:00:00, one per minute, finished a minute after their start; the concatenation.
  std::string write_files(const std::vector<std::uint64_t>& sizes) {
    // Created again because some tests remove the whole folder between their parts.
    fs::create_directories(segments_);
    std::string all;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const WallTime start = at("10:00:00") + std::chrono::minutes(i);
      const std::string bytes = file_bytes(static_cast<int>(i), sizes[i]);
      // Paths are appended, never cleared here; a test that calls this again and uses paths_ by
      // index must clear it first.
      paths_.push_back(segments_ / testing_support::segment_name(start));
      testing::write_file(paths_.back(), bytes);
      // These files are about half an hour old by the fixed clock. At that age a small file is
      // left out of the selection: 3000 bytes are too few in a later test, while 5000 are kept.
      testing_support::set_modified(paths_.back(), start + 60s);
      all += bytes;
    }
    return all;
  }

  // Blocks until the session has ended, so its outcome can be checked right after the call.
  void run(ClaimedSession s, StreamSessionOptions o) {
    // Copied first because s is moved into the session below.
    const std::string id = s.session_id;
    // Registers the id as the session's caller has to. Without it, a later check that the id is
    // gone would prove nothing. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(testing::run_coro(lumetra_session_mark_running(*shared_, id)));
    // On a strand of its own, as spawn_remote_stream_session runs it: the session races relay
    // messages against timers, which a bare multi-threaded executor does not allow.
    runtime_.block_on(runtime::on_own_strand(
        run_remote_stream_session(target(), shared_, segments_, 60, std::move(s), std::move(o))));
  }
  void run(ClaimedSession s) { run(std::move(s), options()); }

  bool still_running(const std::string& id) { return testing::run_coro(lumetra_session_is_known(*shared_, id)); }

  // Puts a local playback that belongs to this session into the play slot, which the session takes
  // as the recording being watched locally.
  void fill_slot(const std::string& id) {
    PlaySession play;
    play.stream_id = "local";
    play.session_id = id;
    testing::run_coro(shared_->set_play_session_for_tests(play));
  }

  std::vector<json> reports() const {
    std::vector<json> out;
    // Bodies come in the order in which the cloud received them, so tests can compare the whole
    // sequence.
    for (const json& e : cloud_.log({{"kind", "http"}, {"path", kStreamStatusPath}}))
      out.push_back(json::parse(e["body"].get<std::string>()));
    return out;
  }

  // The hub's frames as the viewer got them: texts verbatim, binaries as their length.
  std::vector<json> frames() const {
    std::vector<json> out;
    for (const json& e : cloud_.log({{"kind", "relay"}})) {
      if (e["opcode"] == "text") {
        out.push_back(e["text"]);
      } else {
        // Expected lists therefore mix strings for text frames with numbers for data frames.
        out.push_back(e["length"]);
      }
    }
    return out;
  }

  // Waits for the entry, since the relay may log the close a moment after the session has
  // returned.
  json relay_close() const { return cloud_.wait_log({{"kind", "relay_close"}}).at(0); }

  std::string received_bytes() const {
    const json conns = cloud_.relay_connections();
    // Reads the first connection only, so a second session needs a cloud_.reset() before its bytes
    // can be compared.
    return conns.empty() ? std::string() : testing::read_file(conns[0]["path"].get<std::string>());
  }

  static json report(const char* status, std::optional<std::string> error, std::optional<std::uint64_t> total,
                     std::optional<std::uint64_t> transferred, const std::string& id = "s-1") {
    // Fields without a value are left out, not set to null, so comparing with a report also proves
    // that the hub did not send them.
    json r = {{"sessionId", id}, {"status", status}};
    if (error) r["error"] = *error;
    if (total) r["totalBytes"] = *total;
    if (transferred) r["transferredBytes"] = *transferred;
    return r;
  }

  testing::TempDir dir_;
  fs::path segments_ = dir_ / "segments";
  std::vector<fs::path> paths_;
  // Keeps proxy settings of the machine from diverting the loopback requests. Both spellings are
  // set because clients differ in which one they read.
  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  // Segment names are tied to local time, so the zone is pinned before the members below are
  // built.
  testing::ScopedEnv tz_{"TZ", "UTC0"};
  FakeCloud cloud_;
  std::shared_ptr<FixedWallClock> clock_ = std::make_shared<FixedWallClock>(at("10:30:00"));
  std::shared_ptr<LumetraRuntime> shared_ = LumetraRuntime::create(clock_);
  // Two threads, which is why run() needs the strand. Declared last, so it is destroyed first,
  // while the objects used by its tasks still exist.
  runtime::TaskRuntime runtime_{2};
};

// Compared with the frame's text as sent, so the key order and the absence of spaces count too.
const std::string kEof = R"({"reason":"eof","type":"end"})";

TEST_F(StreamSessionTest, FilesGoOutAsOneByteSequenceInFullFrames) {
  // 600000 bytes make two frames of 262144 and a rest of 75712. The first file ends at 300000,
  // inside the second frame, so a frame has to be filled across a file boundary.
  const std::string all = write_files({300000, 200000, 100000});
  // An end_ack before any end is ignored.
  cloud_.set_relay_viewer("tok", json::array({viewer_sends("peer_joined"), viewer_sends("end_ack"),
                                              step("wait_for", "end"), viewer_sends("end_ack")}));
  run(session("s-1", "tok"));

  const std::vector<json> got = frames();
  // The meta frame, three data frames and the end. Asserted because the lines below index into the
  // list.
  ASSERT_EQ(got.size(), 5u);
  const json meta = json::parse(got[0].get<std::string>());
  EXPECT_EQ(meta["type"], "meta");
  EXPECT_EQ(meta["file_name"], "seg-20240501T100000.mp4");
  EXPECT_EQ(meta["mime"], "video/mp4");
  EXPECT_EQ(meta["mime_type"], "video/mp4");
  EXPECT_EQ(meta["total_bytes"], 600000);
  ASSERT_EQ(meta["segments"].size(), 3u);
  EXPECT_EQ(meta["segments"][1], (json{{"bytes", 200000},
                                       {"duration_sec", 60.0},
                                       {"file_name", "seg-20240501T100100.mp4"},
                                       {"start_at", "2024-05-01T10:01:00+00:00"}}));
  // Members in ascending name order, compact.
  EXPECT_THAT(got[0].get<std::string>(),
              ::testing::StartsWith(R"({"file_name":"seg-20240501T100000.mp4","mime":"video/mp4",)"));
  EXPECT_THAT(std::vector<json>(got.begin() + 1, got.end()), ElementsAre(262144, 262144, 75712, kEof));
  EXPECT_EQ(cloud_.relay_connections()[0]["sha256"], sha256_hex(all));
  // The total goes out once, with the first report; the last one carries only the bytes
  // transferred.
  EXPECT_THAT(reports(), ElementsAre(report("active", std::nullopt, 600000, 0),
                                     report("ended", std::nullopt, std::nullopt, 600000)));
  const json close = relay_close();
  // "client" is the hub's side: it closed with a close frame, which carried no status code.
  EXPECT_EQ(close["by"], "client");
  EXPECT_EQ(close["code"], nullptr);
  EXPECT_FALSE(still_running("s-1"));
  // The relay URL's trailing "/" were dropped: the token was known at "/relay".
  EXPECT_EQ(cloud_.log({{"kind", "relay_open"}}).at(0)["known"], true);
}

TEST_F(StreamSessionTest, SeeksMoveTheOffsetAndEachEndOfDataIsAnnounced) {
  // The viewer's byte counts run over the whole connection. The first pass gives 600000, the seek
  // to 300000 adds 300000 for 900000, the seek past the end adds nothing, and the seek to 0 adds
  // 600000 for 1500000.
  const std::string all = write_files({300000, 200000, 100000});
  cloud_.set_relay_viewer("tok", json::array({viewer_sends("peer_joined"), step("wait_for", "end"), seek_to(300000),
                                              step("wait_bytes", 900000), seek_to(700000), seek_to(0),
                                              step("wait_bytes", 1500000), viewer_sends("end_ack")}));
  run(session("s-1", "tok"));

  const std::vector<json> got = frames();
  ASSERT_FALSE(got.empty());
  // The seek to 300000 starts at the second file's first byte; the one past the end sends the end
  // at once; the one to 0 sends everything again.
  EXPECT_THAT(std::vector<json>(got.begin() + 1, got.end()),
              ElementsAre(262144, 262144, 75712, kEof, 262144, 37856, kEof, kEof, 262144, 262144, 75712, kEof));
  EXPECT_EQ(received_bytes(), all + all.substr(300000) + all);
  // The final count is 600000 although 1500000 bytes went out: it is the position reached, not the
  // sum of all sends.
  EXPECT_THAT(reports(), ElementsAre(report("active", std::nullopt, 600000, 0),
                                     report("ended", std::nullopt, std::nullopt, 600000)));
  EXPECT_FALSE(still_running("s-1"));
}

TEST_F(StreamSessionTest, EmptyFilesGiveTheEndAtOnceAndOnlyTicksAfterIt) {
  // Written a moment ago, so the empty files are kept.
  write_files({0, 0});
  // Replaces the old times set by write_files; files this small are selected only while they are
  // fresh.
  for (const fs::path& p : paths_) testing_support::set_modified(p, at("10:30:00"));
  cloud_.set_relay_viewer("tok", json::array({viewer_sends("peer_joined"), step("wait_for", "end"),
                                              step("wait_ms", 200), viewer_sends("end_ack")}));
  run(session("s-1", "tok"));
  const std::vector<json> got = frames();
  // About ten ticks pass in the 200 ms before the viewer's end_ack, and none of them may repeat
  // the end frame.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::parse(got[0].get<std::string>())["total_bytes"], 0);
  EXPECT_EQ(got[1], kEof);
  EXPECT_THAT(reports(),
              ElementsAre(report("active", std::nullopt, 0, 0), report("ended", std::nullopt, std::nullopt, 0)));
  EXPECT_FALSE(still_running("s-1"));
}

TEST_F(StreamSessionTest, FilesChangingUnderTheLoopEndTheDataEarly) {
  {
    SCOPED_TRACE("a file deleted while streaming");
    // The first frame ends at 262144, within the first file. The second would run to 524288 and
    // needs the deleted file, which starts at 300000. The seek to 600000 lands on the third file's
    // first byte.
    const std::string all = write_files({300000, 300000, 300000});
    cloud_.set_relay_viewer("del", json::array({viewer_sends("peer_joined"), step("wait_for", "end"), seek_to(600000),
                                                step("wait_bytes", 262144 + 300000), viewer_sends("end_ack")}));
    StreamSessionOptions o = options();
    o.wrap_link = [this](std::unique_ptr<RelayLink> inner) -> std::unique_ptr<RelayLink> {
      return std::make_unique<HookedLink>(std::move(inner),
                                          HookedLink::Hooks{.before_meta = [this] { fs::remove(paths_[1]); }});
    };
    run(session("s-1", "del"), o);
    const std::vector<json> got = frames();
    ASSERT_FALSE(got.empty());
    // The second chunk reaches into the deleted file and is dropped whole; a seek into the third resumes.
    EXPECT_THAT(std::vector<json>(got.begin() + 1, got.end()), ElementsAre(262144, kEof, 262144, 37856, kEof));
    EXPECT_EQ(received_bytes(), all.substr(0, 262144) + all.substr(600000));
    // 900000 is again the position after the seek, although only 562144 bytes were sent.
    EXPECT_EQ(reports().back(), report("ended", std::nullopt, std::nullopt, 900000));
    EXPECT_FALSE(still_running("s-1"));
  }
  // Clears the first part's log and connections; received_bytes() would otherwise read the old
  // connection.
  cloud_.reset();
  ok_reports();
  // Old files left here would be selected with the new ones, and stale entries in paths_ would
  // make paths_[0] point at the wrong file.
  fs::remove_all(segments_);
  paths_.clear();
  {
    SCOPED_TRACE("a file cut below its listed size");
    const std::string all = write_files({300000, 300000});
    cloud_.set_relay_viewer(
        "cut", json::array({viewer_sends("peer_joined"), step("wait_for", "end"), viewer_sends("end_ack")}));
    StreamSessionOptions o = options();
    o.wrap_link = [this](std::unique_ptr<RelayLink> inner) -> std::unique_ptr<RelayLink> {
      return std::make_unique<HookedLink>(
          std::move(inner), HookedLink::Hooks{.before_meta = [this] { fs::resize_file(paths_[0], 100000); }});
    };
    run(session("s-2", "cut"), o);
    const std::vector<json> got = frames();
    ASSERT_FALSE(got.empty());
    // The shortened file yields 100000 bytes of the frame and the data ends there. Going on with
    // the second file would put its bytes at offsets that the meta frame assigned to the first.
    EXPECT_THAT(std::vector<json>(got.begin() + 1, got.end()), ElementsAre(100000, kEof));
    EXPECT_EQ(received_bytes(), all.substr(0, 100000));
    EXPECT_EQ(reports().back(), report("ended", std::nullopt, std::nullopt, 100000, "s-2"));
  }
}

TEST_F(StreamSessionTest, FastSendsReportEveryMebibyteAndPingsAreIgnored) {
  // Each file is 1 MiB, or four full frames, so progress reports fall on exact multiples of
  // 1048576.
  write_files({1048576, 1048576, 1048576});
  cloud_.set_relay_viewer("tok", json::array({viewer_sends("peer_joined"), step("wait_bytes", 1), step("ping", "hi"),
                                              step("wait_for", "end"), viewer_sends("end_ack")}));
  run(session("s-1", "tok"));
  // The full size appears twice, as the last progress report and in the final one.
  EXPECT_THAT(reports(), ElementsAre(report("active", std::nullopt, 3145728, 0),
                                     report("active", std::nullopt, std::nullopt, 1048576),
                                     report("active", std::nullopt, std::nullopt, 2097152),
                                     report("active", std::nullopt, std::nullopt, 3145728),
                                     report("ended", std::nullopt, std::nullopt, 3145728)));
  EXPECT_EQ(cloud_.relay_connections()[0]["bytes"], 3145728);
}

TEST_F(StreamSessionTest, ASlowViewerGetsAReportWithEachFrameOnceThePaceHasPassed) {
  // 1572864 bytes in total, which is exactly six frames of 262144.
  write_files({786432, 786432});
  cloud_.set_relay_viewer("tok",
                          json::array({viewer_sends("peer_joined"), step("wait_for", "end"), viewer_sends("end_ack")}));
  StreamSessionOptions o = options();
  // Half the delay of 40 ms per frame, so the pace has passed whenever a frame is out.
  o.timing.loop.report_pace = 20ms;
  // Each frame takes longer to go out than the pace (socket buffers would make a slow reader's
  // effect come in bursts).
  o.wrap_link = [](std::unique_ptr<RelayLink> inner) -> std::unique_ptr<RelayLink> {
    return std::make_unique<HookedLink>(std::move(inner), HookedLink::Hooks{.send_delay = 40ms});
  };
  run(session("s-1", "tok"), o);
  std::vector<json> expected = {report("active", std::nullopt, 1572864, 0)};
  // Frame 4 reaches 1048576, where the byte rule applies as well, and must still cause a single
  // report.
  for (std::uint64_t n = 1; n <= 6; ++n) expected.push_back(report("active", std::nullopt, std::nullopt, n * 262144));
  expected.push_back(report("ended", std::nullopt, std::nullopt, 1572864));
  EXPECT_EQ(reports(), expected);
}

TEST_F(StreamSessionTest, ARefusedProgressReportEndsTheLoopWithoutAnother) {
  write_files({1048576, 1048576, 1048576});
  // Responses are used in order: the opening report is accepted and the first progress report gets
  // the 409.
  cloud_.add_route(
      {{"method", "POST"},
       {"path", kStreamStatusPath},
       {"responses", json::array({{{"json", {{"ok", true}}}}, {{"status", 409}, {"json", {{"message", "moved"}}}}})}});
  cloud_.set_relay_viewer("tok", json::array({viewer_sends("peer_joined")}));
  run(session("s-1", "tok"));
  // No "ended" report follows, since the cloud has already refused this session.
  EXPECT_THAT(reports(), ElementsAre(report("active", std::nullopt, 3145728, 0),
                                     report("active", std::nullopt, std::nullopt, 1048576)));
  EXPECT_EQ(relay_close()["by"], "client");
  // Sending stops at the refused report, with two of the three files unsent.
  EXPECT_EQ(cloud_.relay_connections()[0]["bytes"], 1048576);
  EXPECT_FALSE(still_running("s-1"));
}

TEST_F(StreamSessionTest, TheTimeLimitEndsTheSession) {
  write_files({5000});
  cloud_.set_relay_viewer("tok", json::array({viewer_sends("peer_joined")}));
  StreamSessionOptions o = options();
  // The viewer never acknowledges the end, so nothing but this limit finishes the session.
  o.timing.loop.limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  run(session("s-1", "tok"), o);
  // Only the lower bound is checked; an upper one would fail on a slow machine.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  const std::vector<json> got = frames();
  ASSERT_FALSE(got.empty());
  // A second end frame with its own reason follows the normal one, so the viewer can tell a
  // timeout from the end of the data.
  EXPECT_THAT(std::vector<json>(got.begin() + 1, got.end()),
              ElementsAre(5000, kEof, R"({"reason":"session_timeout","type":"end"})"));
  EXPECT_EQ(reports().back(), report("ended", "session_timeout", std::nullopt, 5000));
  EXPECT_FALSE(still_running("s-1"));
}

TEST_F(StreamSessionTest, AViewerThatStopsReadingEndsTheSessionAtTheSendLimit) {
  // Far more than the socket buffers hold, so a send stalls once the viewer stops reading.
  write_files({33554432, 33554432});
  cloud_.set_relay_viewer("tok",
                          json::array({viewer_sends("peer_joined"), step("wait_bytes", 1), step("pause_reading")}));
  StreamSessionOptions o = options();
  // Counts for a single send, unlike loop.limit, which stays at an hour here.
  o.timing.send_limit = 500ms;
  run(session("s-1", "tok"), o);
  ASSERT_FALSE(reports().empty());
  // Fields are checked one by one because the transferred count depends on how much the socket
  // buffers took.
  EXPECT_EQ(reports().back()["status"], "ended");
  EXPECT_EQ(reports().back()["error"], "user_closed");
  EXPECT_FALSE(still_running("s-1"));
}

TEST_F(StreamSessionTest, AViewerLeavingOrTheConnectionEndingEndsAsUserClosed) {
  // The null code means a close frame without a status. After the join, 4401 is an ordinary
  // departure; before it, the same code means an expired credential.
  const json leaves[] = {step("close", 1000), step("close", nullptr), step("close", 4401), step("drop"),
                         viewer_sends("peer_gone")};
  write_files({5000});
  int n = 0;
  for (const json& leave : leaves) {
    SCOPED_TRACE(leave.dump());
    // Removes the previous round's log and routes, so the exact report list below belongs to this
    // round alone.
    cloud_.reset();
    ok_reports();
    const std::string id = fmt::format("s-{}", ++n);
    // The viewer leaves only after the end frame, which makes the transferred count a certain
    // 5000.
    cloud_.set_relay_viewer("tok", json::array({viewer_sends("peer_joined"), step("wait_for", "end"), leave}));
    run(session(id, "tok"));
    EXPECT_THAT(reports(), ElementsAre(report("active", std::nullopt, 5000, 0, id),
                                       report("ended", "user_closed", std::nullopt, 5000, id)));
    EXPECT_FALSE(still_running(id));
  }
}

TEST_F(StreamSessionTest, WithoutRelayTheSessionOnlyWatchesTheLocalPlayback) {
  StreamSessionOptions o = options();
  {
    SCOPED_TRACE("nothing played");
    // With the play slot empty, the session keeps checking until this limit is over.
    o.timing.watch_limit = 300ms;
    ClaimedSession s = session("s-1", "tok");
    s.relay.reset();
    const auto started = std::chrono::steady_clock::now();
    run(s, o);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_FALSE(still_running("s-1"));
  }
  {
    SCOPED_TRACE("played for a while");
    o.timing.watch_limit = 60s;
    ClaimedSession s = session("s-2", "tok");
    s.relay.reset();
    // The slot is filled before the session starts, so its first check already finds the playback.
    fill_slot("s-2");
    ASSERT_TRUE(testing::run_coro(lumetra_session_mark_running(*shared_, "s-2")));
    // Started by hand instead of through run(), because the slot has to be cleared while the
    // session is still running.
    auto done = asio::co_spawn(asio::make_strand(runtime_.executor()),
                               run_remote_stream_session(target(), shared_, segments_, 60, s, o), asio::use_future);
    // Several checks pass while the slot holds the session.
    EXPECT_EQ(done.wait_for(1s), std::future_status::timeout);
    EXPECT_TRUE(still_running("s-2"));
    const auto cleared = std::chrono::steady_clock::now();
    testing::run_coro(shared_->set_play_session_for_tests(std::nullopt));
    // Waiting at most 30 s after the first second stays well below the 60 s watch limit, so the
    // session must have ended because the slot was cleared.
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cleared, 30s);
    EXPECT_FALSE(still_running("s-2"));
  }
  // Covers both parts: a session without a relay neither reports to the cloud nor opens a
  // connection.
  EXPECT_THAT(reports(), IsEmpty());
  EXPECT_THAT(cloud_.log({{"kind", "relay_open"}}), IsEmpty());
}

TEST_F(StreamSessionTest, WindowTimesDecideWhatIsPlayed) {
  {
    SCOPED_TRACE("no opening time");
    ClaimedSession s = session("s-1", "tok");
    s.window_opened_at.reset();
    run(s);
    // The missing time is found before the relay is contacted, so the failure is the only thing
    // the cloud sees.
    EXPECT_THAT(reports(), ElementsAre(report("failed", "这段录像的时间信息不完整，播放没能开始，请重新发起。",
                                              std::nullopt, std::nullopt)));
    EXPECT_THAT(cloud_.log({{"kind", "relay_open"}}), IsEmpty());
    EXPECT_FALSE(still_running("s-1"));
  }
  {
    SCOPED_TRACE("no closing time: the window ends now");
    // Drops the log but keeps the routes, so ok_reports() is not needed again.
    cloud_.clear_log();
    // Lies before the window of 10:20 to 10:30 and must not be played; the second file, from
    // 10:25, is inside it.
    testing_support::write_segment(segments_, at("10:00:00"), 5000, at("10:01:00"));
    testing_support::write_segment(segments_, at("10:25:00"), 6000, at("10:26:00"));
    ClaimedSession s = session("s-2", "tok");
    s.window_opened_at = "2024-05-01T10:20:00Z";
    // Without a closing time the fixed clock's 10:30:00 takes its place.
    s.window_closed_at.reset();
    cloud_.set_relay_viewer(
        "tok", json::array({viewer_sends("peer_joined"), step("wait_for", "end"), viewer_sends("end_ack")}));
    run(s);
    const std::vector<json> got = frames();
    ASSERT_FALSE(got.empty());
    const json meta = json::parse(got[0].get<std::string>());
    EXPECT_EQ(meta["file_name"], "seg-20240501T102500.mp4");
    EXPECT_EQ(meta["total_bytes"], 6000);
  }
}

TEST_F(StreamSessionTest, AnUnreachableRelayIsTriedThreeTimes) {
  // Created before the run so that it catches the session's log lines.
  LogCapture log;
  ClaimedSession s = session("s-1", "secret-token");
  s.relay->url = fmt::format("ws://127.0.0.1:{}/", closed_port());
  StreamSessionOptions o = options();
  o.timing.relay.retry_pause = 300ms;
  const auto started = std::chrono::steady_clock::now();
  run(s, o);
  // Three attempts have two pauses of 300 ms between them, hence at least 600 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  EXPECT_THAT(reports(), ElementsAre(report("failed", "远程观看通道连接失败，请检查网络后重新打开。", std::nullopt,
                                            std::nullopt)));
  const auto warnings = logged(log, "WARN");
  // One warning for the whole series, not one per attempt.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("lumetra: 批三 stream s-1 连中继失败：连接远程中转失败："));
  // The relay token is a credential and must not reach the log, not even as part of an error text.
  EXPECT_THAT(log.text(), Not(HasSubstr("secret-token")));
  EXPECT_FALSE(still_running("s-1"));
}

TEST_F(StreamSessionTest, EndingsBeforeTheViewerJoined) {
  struct Case {
    const char* name;
    json script;
    const char* text;
  };
  // Only close 4401 has a text of its own; the other endings before the join are all reported as a
  // viewer who never connected.
  const Case cases[] = {
      {"close 4401", json::array({step("close", 4401)}), kExpiredText},
      {"close 1000", json::array({step("close", 1000)}), kNotJoinedText},
      {"close without a code", json::array({step("close", nullptr)}), kNotJoinedText},
      {"a ping", json::array({step("ping", "")}), kNotJoinedText},
      {"a binary frame", json::array({step("send_binary", "AAE=")}), kNotJoinedText},
      {"peer_timeout", json::array({step("send_json", {{"code", "peer_timeout"}, {"type", "error"}})}), kNotJoinedText},
      {"another relay error", json::array({step("send_json", {{"code", "boom"}, {"type", "error"}})}), kNotJoinedText},
      {"a dropped connection", json::array({step("drop")}), kNotJoinedText},
  };
  write_files({5000});
  int n = 0;
  for (const Case& c : cases) {
    // If the recording was played locally under the same session id, the remote failure does not
    // matter to the user and no report is sent.
    for (const bool played : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (played ? ", played locally" : ""));
      const std::string id = fmt::format("s-{}", ++n);
      cloud_.clear_log();
      // Empties the slot filled by an earlier round before deciding whether this one needs it.
      testing::run_coro(shared_->set_play_session_for_tests(std::nullopt));
      if (played) fill_slot(id);
      // The ending comes after an ignored peer_gone and seek.
      json script = json::array({viewer_sends("peer_gone"), seek_to(10)});
      for (const json& s : c.script) script.push_back(s);
      cloud_.set_relay_viewer("tok", script);
      run(session(id, "tok"));
      if (played) {
        EXPECT_THAT(reports(), IsEmpty());
      } else {
        EXPECT_THAT(reports(), ElementsAre(report("failed", c.text, std::nullopt, std::nullopt, id)));
      }
      // No recording data may leave the hub before peer_joined, not even after a seek.
      EXPECT_THAT(cloud_.log({{"kind", "relay"}, {"opcode", "binary"}}), IsEmpty());
      EXPECT_FALSE(still_running(id));
    }
  }
}

TEST_F(StreamSessionTest, TheViewerMayJoinUntilTheJoinLimit) {
  write_files({5000});
  StreamSessionOptions o = options();
  {
    SCOPED_TRACE("a late join");
    // Four seconds of silence are well within the join limit of 60 s from options().
    cloud_.set_relay_viewer("late", json::array({step("wait_ms", 4000), viewer_sends("peer_joined"),
                                                 step("wait_for", "end"), viewer_sends("end_ack")}));
    run(session("s-1", "late"), o);
    EXPECT_EQ(reports().back(), report("ended", std::nullopt, std::nullopt, 5000));
  }
  {
    SCOPED_TRACE("no join");
    cloud_.clear_log();
    // An empty script: the relay accepts the connection and the viewer never says anything.
    cloud_.set_relay_viewer("never", json::array());
    o.timing.join_limit = 8s;
    const auto started = std::chrono::steady_clock::now();
    run(session("s-2", "never"), o);
    // Shows that the silence alone did not end the session before the limit.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_THAT(reports(), ElementsAre(report("failed", kNotJoinedText, std::nullopt, std::nullopt, "s-2")));
    // Dropped without a close frame.
    EXPECT_EQ(relay_close()["by"], "drop");
  }
}

TEST_F(StreamSessionTest, SmallOldFilesAreLeftOutAndAnEmptySelectionIsAnError) {
  struct Case {
    const char* name;
    WallTime modified;
    bool selected;
  };
  // Segments are 60 s long here, so 10:28:00 is exactly two lengths before the fixed 10:30:00.
  // Name and size stay the same in both cases, and only the modification time decides.
  const Case cases[] = {{"written two segment lengths ago", at("10:28:00"), false},
                        {"written just now", at("10:30:00"), true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("s-{}", ++n);
    cloud_.clear_log();
    // Removes the previous case's file, so the selection sees a single candidate.
    fs::remove_all(segments_);
    testing_support::write_segment(segments_, at("10:01:00"), 3000, c.modified);
    cloud_.set_relay_viewer(
        "tok", json::array({viewer_sends("peer_joined"), step("wait_for", "end"), viewer_sends("end_ack")}));
    run(session(id, "tok"));
    const std::vector<json> got = frames();
    ASSERT_FALSE(got.empty());
    if (c.selected) {
      EXPECT_EQ(json::parse(got[0].get<std::string>())["total_bytes"], 3000);
      EXPECT_EQ(reports().back(), report("ended", std::nullopt, std::nullopt, 3000, id));
    } else {
      // The viewer gets this error in place of the meta frame, and the cloud gets a longer text
      // for the same cause.
      EXPECT_THAT(got, ElementsAre(R"({"code":"file_missing","message":"这段时间的录像已经不在了","type":"error"})"));
      EXPECT_THAT(reports(), ElementsAre(report("failed", kGoneText, std::nullopt, std::nullopt, id)));
    }
    EXPECT_FALSE(still_running(id));
  }
}

TEST_F(StreamSessionTest, EarlyExitsAfterTheJoinLeaveNothingBehind) {
  write_files({5000});
  {
    SCOPED_TRACE("the meta frame cannot be sent");
    cloud_.set_relay_viewer("tok", json::array({viewer_sends("peer_joined")}));
    StreamSessionOptions o = options();
    o.wrap_link = [](std::unique_ptr<RelayLink> inner) -> std::unique_ptr<RelayLink> {
      return std::make_unique<HookedLink>(std::move(inner), HookedLink::Hooks{.fail_meta = true});
    };
    run(session("s-1", "tok"), o);
    // The session counts as ended by the user and carries no byte counts, since the opening
    // "active" report had not been sent.
    EXPECT_THAT(reports(), ElementsAre(report("ended", "user_closed", std::nullopt, std::nullopt)));
    EXPECT_THAT(frames(), IsEmpty());
    EXPECT_FALSE(still_running("s-1"));
  }
  {
    SCOPED_TRACE("the first report is answered 404");
    // Drops the accepting route, so that the 404 added below is the one that answers.
    cloud_.reset();
    cloud_.add_route({{"method", "POST"},
                      {"path", kStreamStatusPath},
                      {"responses", json::array({{{"status", 404}, {"json", {{"message", "gone"}}}}})}});
    cloud_.set_relay_viewer("tok", json::array({viewer_sends("peer_joined")}));
    run(session("s-2", "tok"));
    // The refused opening report is also the last: neither a failure nor an end is sent after it.
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_THAT(cloud_.log({{"kind", "relay"}, {"opcode", "binary"}}), IsEmpty());
    EXPECT_EQ(relay_close()["by"], "drop");
    EXPECT_FALSE(still_running("s-2"));
  }
  {
    SCOPED_TRACE("something throws inside the task");
    cloud_.reset();
    ok_reports();
    cloud_.set_relay_viewer("tok", json::array({viewer_sends("peer_joined")}));
    LogCapture log;
    StreamSessionOptions o = options();
    o.wrap_link = [](std::unique_ptr<RelayLink> inner) -> std::unique_ptr<RelayLink> {
      return std::make_unique<HookedLink>(std::move(inner), HookedLink::Hooks{.throw_on_meta = true});
    };
    // Returning normally shows that the exception was caught inside the task; left alone it would
    // reach the test through block_on.
    run(session("s-3", "tok"), o);
    // The id is released on this path too; otherwise the session would stay registered as running.
    EXPECT_FALSE(still_running("s-3"));
    EXPECT_THAT(logged(log, "ERROR"), ElementsAre(HasSubstr("panic: injected fault")));
  }
}

TEST_F(StreamSessionTest, SpawnedSessionsRunDetachedAndReleaseTheirId) {
  write_files({5000});
  cloud_.set_relay_viewer("tok",
                          json::array({viewer_sends("peer_joined"), step("wait_for", "end"), viewer_sends("end_ack")}));
  // Spawning does not register the id by itself in this test, so it is marked first, as in run().
  ASSERT_TRUE(testing::run_coro(lumetra_session_mark_running(*shared_, "s-1")));
  spawn_remote_stream_session(runtime_.executor(), target(), shared_, segments_, 60, session("s-1", "tok"), options());
  // A detached session leaves nothing to wait on, so the registry is polled until the id is gone.
  ASSERT_TRUE(testing::eventually([&] { return !still_running("s-1"); }));
  // Read without further waiting: the final report has to be sent before the id is released.
  EXPECT_EQ(reports().back(), report("ended", std::nullopt, std::nullopt, 5000));
}

}  // namespace
}  // namespace corvane::lumetra
