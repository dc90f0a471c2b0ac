// Download sessions end to end: segments in a folder, ffmpeg (Debian's or a logging stand-in), the
// fake cloud's status route and its relay with a scripted viewer. What the viewer received, the
// status reports the cloud saw, the registry and the work folder afterwards.
#include "core/lumetra/sessions/download_session.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/env/ffmpeg_locate.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/lumetra/shared_state/session_registry.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pool_quiet.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/log_lines.hpp"
#include "tests/unit/lumetra/segment_support.hpp"

namespace corvane::lumetra {
namespace {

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

// Runs run_lumetra_download_session from a claimed session to its cleanup and judges it from
// outside. The fixture supplies segment files, a scriptable ffmpeg, a cloud that accepts status
// reports and a relay whose viewer follows a script chosen by token. A test sets the viewer's
// script before it calls run(), which marks the session running and blocks until the session ends.
// It then compares the relay's frames with the status reports, using log sequence numbers where
// order matters, and checks that the session is unregistered and its work files are gone.
constexpr const char* kStatusPath = "/api/wms/lumetra/sessions/status";
constexpr std::uint64_t k3MiB = 3'145'728;

// The text must be valid RFC 3339: the parse result is dereferenced unchecked.
WallTime utc_wall_time(const std::string& text) { return *parse_rfc3339(text); }

// Sorted because a directory iterator promises no order. The folder must exist, or the iterator
// throws.
std::vector<std::string> download_folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A listing with the filters the package needs, less the ones named.
std::string filter_listing(const std::vector<std::string>& without = {}) {
  // Laid out like ffmpeg's own -filters table: flags, name, inputs and outputs, description.
  // Leaving a name out makes that filter look absent from the build.
  std::string out = "Filters:\n  T.. = Timeline support\n";
  for (const char* name : {"colorchannelmixer", "drawtext", "format", "overlay", "scale", "scale2ref"}) {
    if (std::find(without.begin(), without.end(), name) == without.end()) {
      out += fmt::format(" TSC {:<18} V->V       A filter\n", name);
    }
  }
  return out;
}

// The order of the members matters, since they are destroyed in reverse: the runtime goes first,
// while the cloud, the environment variables and the folder its work may use still exist, and the
// folder goes last. Limits are generous by default, and a test that wants a timeout lowers just
// the one it is about.
class DownloadSessionTest : public ::testing::Test {
 protected:
  DownloadSessionTest() {
    fs::create_directories(segments_);
    fs::create_directories(work_);
    // Status reports are accepted in every test, so a failed report is never the cause of a
    // result.
    cloud_.add_route(
        {{"method", "POST"}, {"path", kStatusPath}, {"responses", json::array({{{"json", {{"ok", true}}}}})}});
    // The first text answers the filter check. The second carries the duration line ffmpeg prints
    // for an input, 10 s like the segments.
    ffmpeg_.set_output(filter_listing(), "  Duration: 00:00:10.00, start: 0.000000, bitrate: 1 kb/s\n");
  }

  HubApiTarget target() const {
    HubApiTarget t;
    t.api_base = cloud_.base_url();
    t.bearer = cloud_.anon_key();
    t.hub_id = "hub-1";
    // A new pool for each call, so one run does not reuse another's HTTP connections.
    t.pool = std::make_shared<net::HttpPool>();
    return t;
  }

  DownloadOptions options() {
    DownloadOptions o;
    // The hub's own wait: a real render beside a loaded machine's other work can take over a minute.
    o.timing.wait_limit = 600s;
    o.timing.end_ack_limit = 60s;
    o.timing.send_limit = 60s;
    // Real time, kept short; RelayThatCannotBeReached measures these pauses.
    o.timing.relay.retry_pause = 200ms;
    o.timing.relay.attempt_limit = 60s;
    // This callback and the clock pointer below refer to the fixture, so the options must not
    // outlive it.
    o.package.work_dir = [this]() -> Result<fs::path> { return work_; };
    o.package.font_candidates = {};
    o.package.clock = clock_.get();
    return o;
  }

  std::string relay_url(bool tls = false) const {
    // The fake serves ws and wss on one port. The base ends in two slashes, so a session that uses
    // it must also cope with an untrimmed base.
    return fmt::format("{}://127.0.0.1:{}//", tls ? "wss" : "ws", cloud_.service_port());
  }

  // Three fake segments of 10 s from 08:00:00 UTC, named in local time (UTC+8).
  void fake_segments() {
    // Needed again because the preparation test removes the folder between its cases.
    fs::create_directories(segments_);
    for (int i = 0; i < 3; ++i) {
      const WallTime start = utc_wall_time("2025-03-02T08:00:00Z") + std::chrono::seconds(10 * i);
      // The index is the tens digit of the seconds: i = 1 starts at 08:00:10 UTC and is named
      // 160010 in local time.
      const fs::path path = segments_ / fmt::format("seg-20250302T1600{}0.mp4", i);
      testing::write_file(path, std::string(8192, 'v'));
      // Dated to the segment's end, as a recorder that has just finished the file would leave it.
      testing_support::set_modified(path, start + 10s);
    }
  }

  ClaimedSession window_session(std::string id, std::string token) const {
    ClaimedSession s;
    s.session_id = std::move(id);
    s.mode = "download";
    s.window_id = "w-1";
    // The window lasts 5 s. Widened by 10 s on each side it runs from 08:00:02 to 08:00:27, which
    // the three segments cover in full.
    s.window_opened_at = "2025-03-02T08:00:12Z";
    s.window_closed_at = "2025-03-02T08:00:17Z";
    s.watermark.text = "单号 SO-1";
    s.relay = RelayInfo{relay_url(), std::move(token), "2025-03-02T09:00:00Z"};
    return s;
  }

  void run(ClaimedSession session, DownloadOptions o) {
    // Copied first, because the session is moved into the call below.
    const std::string id = session.session_id;
    // The session must be registered beforehand. Otherwise the later checks that it is no longer
    // known would pass without the session having removed anything.
    testing::run_coro(lumetra_session_mark_running(*shared_, id));
    runtime_.block_on(run_lumetra_download_session(target(), std::move(session), shared_, segments_, 10, std::move(o)));
  }
  void run(ClaimedSession session) { run(std::move(session), options()); }

  // The package run writes `size` zero bytes to its output (its last argument) and succeeds.
  void package_of(std::uint64_t size) {
    const fs::path writer = dir_ / "bin" / "write-product";
    // The shell loop walks through all arguments and leaves the last one in `last`, which is where
    // ffmpeg takes its output path.
    testing::write_file(
        writer, fmt::format("#!/bin/sh\nfor a; do last=\"$a\"; done\nhead -c {} /dev/zero > \"$last\"\n", size));
    fs::permissions(writer, fs::perms::owner_all);
    // Calls with -filter_complex go to the writer; the version and filter checks still get the
    // fake's normal answers.
    ffmpeg_.set_exec_on("-filter_complex", writer);
  }

  bool still_running(const std::string& id) { return testing::run_coro(lumetra_session_is_known(*shared_, id)); }

  std::vector<json> reports() const {
    std::vector<json> out;
    for (const json& e : cloud_.log({{"kind", "http"}, {"path", kStatusPath}}))
      out.push_back(json::parse(e["body"].get<std::string>()));
    return out;
  }
  // The single report of a failed session.
  void expect_failed(const std::string& id, const std::string& text) {
    const auto seen = reports();
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its own
    // checks.
    ASSERT_EQ(seen.size(), 1u);
    // Compares the whole object, so an extra member such as transferredBytes would fail too.
    EXPECT_EQ(seen[0], (json{{"error", text}, {"sessionId", id}, {"status", "failed"}}));
    EXPECT_FALSE(still_running(id));
  }

  testing::TempDir dir_;
  fs::path segments_ = dir_ / "segments";
  fs::path work_ = dir_ / "work";
  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  // POSIX signs are reversed: CST-8 means eight hours ahead of UTC, so 08:00 UTC appears as 16:00
  // in file names.
  testing::ScopedEnv tz_{"TZ", "CST-8"};
  testing::FakeFfmpeg ffmpeg_{dir_ / "bin" / "ffmpeg"};
  testing::ScopedEnv ffmpeg_env_{env::kFfmpegOverrideVariable, ffmpeg_.path().c_str()};
  // Destroyed after the runtime and the fake below, before the variables above are restored.
  testing::BlockingPoolQuiet pool_quiet_;
  FakeCloud cloud_;
  // Half an hour after the first segment starts, so all three are long finished.
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(utc_wall_time("2025-03-02T08:30:00Z"));
  std::shared_ptr<LumetraRuntime> shared_ = LumetraRuntime::create(clock_);
  runtime::TaskRuntime runtime_{2};
};

TEST_F(DownloadSessionTest, WindowPackageIsSentAndConfirmed) {
  // Debian's ffmpeg over three real 10 s segments.
  testing::ScopedEnv real_ffmpeg{env::kFfmpegOverrideVariable, "/usr/bin/ffmpeg"};
  // At 10 frames a second, -g 10 puts a keyframe at least once a second, so cuts can fall close to
  // the requested times.
  for (int i = 0; i < 3; ++i) {
    const fs::path path = segments_ / fmt::format("seg-20250302T1600{}0.mp4", i);
    testing::make_media({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                         "testsrc2=size=320x240:rate=10:duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                         "10", "-y", path.string()});
  }
  // The viewer must answer the end message with end_ack; without it the session is reported as
  // failed, not ended.
  cloud_.set_relay_viewer("tok-1", json::array({{{"send_json", {{"type", "peer_joined"}}}},
                                                {{"wait_for", "end"}},
                                                {{"send_json", {{"type", "end_ack"}}}}}));
  ClaimedSession s = window_session("dl-1", "tok-1");
  // The one test that goes through TLS; the others use plain ws on the loopback address.
  s.relay->url = relay_url(true);
  run(s);

  const json conns = cloud_.relay_connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]["tls"], true);
  // Counted by the relay, so the announced size and the status reports below are checked against
  // what actually arrived.
  const std::uint64_t total = conns[0]["bytes"].get<std::uint64_t>();
  ASSERT_GT(total, 0u);
  const json texts = cloud_.log({{"kind", "relay"}, {"opcode", "text"}});
  ASSERT_EQ(texts.size(), 2u);
  // Compared as exact text: compact, with the members in alphabetical order. With no shipment
  // number, "lumetra" stands in its place, and 160012 is the window's opening time in local time.
  EXPECT_EQ(texts[0]["text"], fmt::format(R"({{"file_name":"lumetra-lumetra-20250302-160012.mp4",)"
                                          R"("mime_type":"video/mp4","total_bytes":{},"type":"meta"}})",
                                          total));
  EXPECT_EQ(texts[1]["text"], R"({"reason":"eof","type":"end"})");
  const json binaries = cloud_.log({{"kind", "relay"}, {"opcode", "binary"}});
  ASSERT_FALSE(binaries.empty());
  // Each frame but the last is full; the last carries the remainder and may be shorter.
  for (std::size_t i = 0; i + 1 < binaries.size(); ++i) EXPECT_EQ(binaries[i]["length"], kRelayChunkBytes);
  EXPECT_LE(binaries.back()["length"].get<std::uint64_t>(), kRelayChunkBytes);
  // The received bytes are the window widened by 10 s on each side.
  const fs::path received = conns[0]["path"].get<std::string>();
  const std::string duration = testing::ffprobe({"-show_entries", "format=duration", "-of", "csv=p=0"}, received);
  ASSERT_FALSE(duration.empty());
  // 5 s of window plus 10 s on either side. The second of tolerance leaves room for cuts that miss
  // the exact time.
  EXPECT_NEAR(std::stod(duration), 25.0, 1.0);

  const auto seen = reports();
  // The number of progress reports depends on the encoded size, so just the first and last are
  // fixed.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(),
            (json{{"sessionId", "dl-1"}, {"status", "active"}, {"totalBytes", total}, {"transferredBytes", 0}}));
  EXPECT_EQ(seen.back(), (json{{"sessionId", "dl-1"}, {"status", "ended"}, {"transferredBytes", total}}));
  // Waits because the relay may log the close slightly after run() has returned.
  const json closes = cloud_.wait_log({{"kind", "relay_close"}});
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["code"], nullptr);  // a close frame without a code
  // The cloud must hear "ended" before the relay connection closes.
  EXPECT_GT(closes[0]["seq"].get<long>(),
            cloud_.log({{"kind", "http"}, {"path", kStatusPath}}).back()["seq"].get<long>());
  EXPECT_FALSE(still_running("dl-1"));
  EXPECT_THAT(download_folder_names(work_), IsEmpty());
}

TEST_F(DownloadSessionTest, FullFramesReportProgressEveryMebibyte) {
  fake_segments();
  package_of(k3MiB);
  // peer_gone and seek while waiting, and peer_gone after the join, change nothing.
  cloud_.set_relay_viewer("tok-3", json::array({{{"send_json", {{"type", "peer_gone"}}}},
                                                {{"send_json", {{"type", "seek"}, {"byte_offset", 100}}}},
                                                {{"send_json", {{"type", "peer_joined"}}}},
                                                {{"send_json", {{"type", "peer_gone"}}}},
                                                {{"wait_for", "end"}},
                                                {{"send_json", {{"type", "end_ack"}}}}}));
  ClaimedSession s = window_session("dl-3", "tok-3");
  s.shipment_no = "SO-9";
  s.download_kind = "event";
  // The spaces must be trimmed: the file name below has plain scan_ok.
  s.event_type = " scan_ok ";
  // Event names use this time, 160015 locally, and not the range start (160005) or the window's
  // opening (160012).
  s.event_at = "2025-03-02T08:00:15Z";
  s.range_start_at = "2025-03-02T08:00:05Z";
  s.range_end_at = "2025-03-02T08:00:25Z";
  run(s);
  const auto seen = reports();
  const json active = {{"sessionId", "dl-3"}, {"status", "active"}};
  // Takes the object by value, so `active` stays unchanged for the next expected report.
  auto with = [](json j, std::initializer_list<std::pair<const char*, std::uint64_t>> members) {
    for (const auto& [k, v] : members) j[k] = v;
    return j;
  };
  // One report before the first byte, then one at each full mebibyte. The third mark equals the
  // total, yet it is still reported as active before the separate ended report.
  EXPECT_THAT(seen,
              ElementsAre(with(active, {{"totalBytes", k3MiB}, {"transferredBytes", 0}}),
                          with(active, {{"transferredBytes", 1'048'576}}),
                          with(active, {{"transferredBytes", 2'097'152}}), with(active, {{"transferredBytes", k3MiB}}),
                          json{{"sessionId", "dl-3"}, {"status", "ended"}, {"transferredBytes", k3MiB}}));
  EXPECT_EQ(cloud_.relay_connections()[0]["bytes"], k3MiB);
  // 3,145,728 bytes in 12 frames is 262,144 each. The size is an exact multiple, so no shorter or
  // empty frame may follow.
  EXPECT_EQ(cloud_.log({{"kind", "relay"}, {"opcode", "binary"}}).size(), 12u);
  const json meta = json::parse(cloud_.log({{"kind", "relay"}, {"opcode", "text"}})[0]["text"].get<std::string>());
  EXPECT_EQ(meta["file_name"], "lumetra-SO-9-event-scan_ok-20250302-160015.mp4");
  EXPECT_EQ(meta["mime_type"], "video/mp4");
  EXPECT_FALSE(still_running("dl-3"));
  EXPECT_THAT(download_folder_names(work_), IsEmpty());
}

TEST_F(DownloadSessionTest, PackageThatEndsAmidRelayFramesIsStillSent) {
  // The builder's end can meet a relay frame in the same turn of the wait; the frame wins that
  // turn, and the finished package must still be taken in a later one. The viewer floods ignored
  // frames while the package run is let go, so that the two meet in most rounds.
  fake_segments();
  const fs::path gate = dir_ / "gate";
  // A FIFO holds the package run: its `read` waits until the opener writes a line.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path writer = dir_ / "bin" / "gated-product";
  testing::write_file(writer, fmt::format("#!/bin/sh\nfor a; do last=\"$a\"; done\nread go < '{}'\n"
                                          "head -c 5000 /dev/zero > \"$last\"\n",
                                          gate.string()));
  fs::permissions(writer, fs::perms::owner_all);
  ffmpeg_.set_exec_on("-filter_complex", writer);
  // The viewer sends nothing until release_relay, so the flood cannot be over before the package
  // run has started.
  json script = json::array({{{"wait_release", nullptr}}});
  for (int i = 0; i < 3000; ++i) script.push_back({{"send_json", {{"type", "seek"}, {"byte_offset", i}}}});
  // The join comes after the whole flood, so the seek frames all arrive while the session is still
  // waiting for a viewer.
  script.push_back({{"send_json", {{"type", "peer_joined"}}}});
  script.push_back({{"wait_for", "end"}});
  script.push_back({{"send_json", {{"type", "end_ack"}}}});

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    cloud_.clear_log();
    // A new token for each round, so a release reaches this round's viewer and not an earlier one.
    const std::string token = fmt::format("tok-f{}", round);
    cloud_.set_relay_viewer(token, script);
    std::thread opener([&] {
      // Once the package run waits at the gate: start the flood, then open the gate.
      int fd = -1;
      // Opening a FIFO for writing without blocking fails until a reader has it open, so success
      // shows that the package run has reached its `read`.
      testing::eventually([&] { return (fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
      // Called even if the gate never opened, so the viewer is not left waiting and the run can
      // still end.
      cloud_.release_relay(token);
      if (fd >= 0) {
        (void)!::write(fd, "go\n", 3);
        ::close(fd);
      }
    });
    DownloadOptions o = options();
    // If a finished package were never picked up, the round would fail after a minute instead of
    // ten.
    o.timing.wait_limit = 60s;
    run(window_session(fmt::format("f-{}", round), token), o);
    // Joined before the checks: the thread uses this round's token by reference, and destroying a
    // joinable thread ends the program.
    opener.join();
    const auto seen = reports();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(),
              (json{{"sessionId", fmt::format("f-{}", round)}, {"status", "ended"}, {"transferredBytes", 5000}}));
    EXPECT_EQ(cloud_.relay_connections().back()["bytes"], 5000);
  }
}

TEST_F(DownloadSessionTest, EvidenceArchiveIsAnnouncedAsZipWithTheVideoType) {
  fake_segments();
  package_of(5000);
  cloud_.set_relay_viewer("tok-z", json::array({{{"send_json", {{"type", "peer_joined"}}}},
                                                {{"wait_for", "end"}},
                                                {{"send_json", {{"type", "end_ack"}}}}}));
  ClaimedSession s = window_session("z-1", "tok-z");
  s.shipment_no = "SO-9";
  s.download_kind = "evidence";
  run(s);
  const json conns = cloud_.relay_connections();
  ASSERT_EQ(conns.size(), 1u);
  const json meta = json::parse(cloud_.log({{"kind", "relay"}, {"opcode", "text"}})[0]["text"].get<std::string>());
  EXPECT_EQ(meta["file_name"], "lumetra-evidence-SO-9-20250302-160012.zip");
  EXPECT_EQ(meta["mime_type"], "video/mp4");
  // The archive is larger than the 5000-byte video inside it, so the announced size is compared
  // with the bytes the relay received.
  EXPECT_EQ(meta["total_bytes"], conns[0]["bytes"]);
  // These four bytes open a ZIP file's first entry, so the content is an archive and not just
  // named like one.
  EXPECT_EQ(testing::read_file(conns[0]["path"].get<std::string>()).substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(reports().back()["status"], "ended");
  EXPECT_THAT(download_folder_names(work_), IsEmpty());
}

TEST_F(DownloadSessionTest, PreparationFailuresReportOnceAndStartNothingEarly) {
  const std::string gone = "这段时间的录像已经不在了（可能已被清理），下载组不了包。";
  struct Case {
    const char* name;
    std::function<void(ClaimedSession&)> change;
    std::function<void()> setup;
    std::string text;
    // True where the session must give up before it starts ffmpeg at all. False makes no claim
    // about the number of starts.
    bool ffmpeg_untouched;
  };
  const Case cases[] = {
      {"event kind without a range",
       [](ClaimedSession& s) {
         s.download_kind = "event";
         s.range_start_at = s.range_end_at = "2025-03-02T08:00:12Z";  // equal: not a range
       },
       [] {}, "事件时间范围缺失，这次下载组不了包，请重新发起。", true},
      {"incomplete window", [](ClaimedSession& s) { s.window_closed_at.reset(); }, [] {},
       "窗口时间不完整（可能还没结束），这次下载组不了包，请稍后再试。", true},
      {"no relay", [](ClaimedSession& s) { s.relay.reset(); }, [] {},
       "远程下载通道尚未开通，这次下载没能开始；可以先在打包台电脑上直接看录像，或联系管理员开通远程通道。", true},
      {"no segment",
       [](ClaimedSession& s) {
         // Even widened by 10 s this begins at 08:59:50, long after the last segment ended at
         // 08:00:30.
         s.window_opened_at = "2025-03-02T09:00:00Z";
         s.window_closed_at = "2025-03-02T09:01:00Z";
       },
       [] {}, gone, true},
      {"no working ffmpeg", [](ClaimedSession&) {}, [this] { ffmpeg_.set_version_passes(false); },
       "录像组件异常（ffmpeg 不可用），这次下载组不了包；已自动记录，请稍后重试或联系支持。", false},
      {"a filter missing", [](ClaimedSession&) {},
       [this] { ffmpeg_.set_output(filter_listing({"scale2ref"}), "  Duration: 00:00:10.00,\n"); },
       "这台电脑的录像组件缺少水印烧录能力，这次下载没能开始；请更新 Corvane 后重试，或联系支持处理。", false},
      {"a gap in the recordings",
       [](ClaimedSession& s) {
         // Segments at 08:00:00 and 08:00:20, 10 s each: nothing is recorded from 08:00:12 to 08:00:13.
         s.range_start_at = "2025-03-02T08:00:12Z";
         // An explicit range is used as it stands. Widened by 10 s it would run from 08:00:02 to
         // 08:00:23 and reach both remaining segments, and the case would not fail.
         s.range_end_at = "2025-03-02T08:00:13Z";
       },
       [this] { fs::remove(segments_ / "seg-20250302T160010.mp4"); }, "这段时间没有可用的录像内容，下载组不了包。",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(segments_);
    // Rebuilt for each case, since a case may delete a segment.
    fake_segments();
    testing::FakeFfmpeg fresh{ffmpeg_.path()};  // passes -version, lists every filter again
    fresh.set_output(filter_listing(), "  Duration: 00:00:10.00, start: 0.000000\n");
    // Runs after the fake has been reset, so that what the case changes is not overwritten.
    c.setup();
    cloud_.clear_log();
    const auto before = ffmpeg_.starts().size();
    ClaimedSession s = window_session("p-1", "tok-p");
    c.change(s);
    // Sets the progress age to 0 before the clock moves on by 1000 s. If preparation touched
    // progress, the age read after the run would be 0 instead of 1000.
    testing::run_coro(lumetra_session_touch_progress(*shared_));
    clock_->advance(1000s);
    run(s);
    expect_failed("p-1", c.text);
    // Preparation never shows progress.
    EXPECT_EQ(testing::run_coro(lumetra_session_watchdog_snapshot(*shared_)).progress_age_secs, 1000u);
    if (c.ffmpeg_untouched) EXPECT_EQ(ffmpeg_.starts().size(), before);
    EXPECT_THAT(cloud_.log({{"kind", "relay_open"}}), IsEmpty());  // never connected
  }
}

TEST_F(DownloadSessionTest, RelayThatCannotBeReached) {
  fake_segments();
  const std::string text = "远程下载通道连接失败，请检查网络后重新下载。";
  struct Case {
    const char* name;
    std::string url;
    // A piece of the underlying error that must reach the log, while the report to the cloud keeps
    // the same general text for both cases.
    const char* cause;
  };
  const Case cases[] = {
      {"refused three times", fmt::format("ws://127.0.0.1:{}", testing::free_port()), "Connection refused"},
      // Would hang for the attempt limit if it tried: the token must not leave in clear.
      {"plain ws to another host", "ws://192.0.2.1:9", "ws:// is only for this computer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_log();
    ClaimedSession s = window_session("r-1", "secret-tok");
    s.relay->url = c.url;
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    run(s);
    const auto took = std::chrono::steady_clock::now() - started;
    expect_failed("r-1", text);
    EXPECT_GE(took, 2 * 200ms);  // two pauses between three attempts
    const auto warnings = logged(log, "WARN");
    // One warning for the whole session, not one for each attempt.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::StartsWith("lumetra: 批三 download r-1 连中继失败：连接远程中转失败："));
    EXPECT_THAT(warnings[0], HasSubstr(c.cause));
    EXPECT_THAT(log.text(), Not(HasSubstr("secret-tok")));
  }
}

TEST_F(DownloadSessionTest, WaitingFailuresCleanUp) {
  fake_segments();
  // A script that starts with this step holds the viewer's failure back until the releaser below
  // has seen the package's ffmpeg running.
  const json after_ffmpeg_starts = {{"wait_release", nullptr}};
  struct Case {
    const char* name;
    json script;
    // True keeps the package run from finishing, so what ends the wait must be the viewer, the
    // relay or the time limit.
    bool build_hangs;
    std::chrono::milliseconds wait_limit;
    std::string text;
  };
  const Case cases[] = {
      {"builder fails", json::array(), false, 60s,
       "组包失败：录像转码（含水印烧录）没有成功，已取消发送，请稍后重试。"},
      {"viewer never came",
       json::array({after_ffmpeg_starts, {{"send_json", {{"type", "error"}, {"code", "peer_timeout"}}}}}), true, 60s,
       "观看端一直没有连上，这次下载没能开始，请重新发起。"},
      {"relay closes", json::array({after_ffmpeg_starts, {{"close", 1000}}}), true, 60s,
       "传输中断：观看端已断开，下载未完成，请重新下载。"},
      {"relay drops", json::array({after_ffmpeg_starts, {{"drop", nullptr}}}), true, 60s,
       "传输中断：观看端已断开，下载未完成，请重新下载。"},
      {"the wait passes its limit", json::array({{{"send_json", {{"type", "error"}, {"code", "other"}}}}}), true, 1s,
       "这次下载没能完成（等待超时），请重新发起。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_log();
    cloud_.set_relay_viewer("tok-w", c.script);
    testing::FakeFfmpeg fresh{ffmpeg_.path()};
    fresh.set_output(filter_listing(), "  Duration: 00:00:10.00,\n");
    if (c.build_hangs) {
      fresh.set_hanging_on("-filter_complex");
    } else {
      fresh.set_hanging(false);
    }
    fresh.set_exit_code(c.build_hangs ? 0 : 1);
    // Otherwise pid() could report the previous case's process and release the viewer too early.
    fs::remove(ffmpeg_.pid_file());
    // The viewer's failure comes once the package's ffmpeg runs.
    std::thread releaser;
    // Scripts longer than one step are the ones that begin by waiting for a release. The empty
    // script and the one-step script need no thread.
    if (c.script.size() > 1) {
      releaser = std::thread([&] {
        // Nothing is released if ffmpeg never starts; the session then ends at its own wait limit
        // and the case fails on the text.
        if (testing::eventually([&] { return fresh.pid().has_value(); })) cloud_.release_relay("tok-w");
      });
    }
    DownloadOptions o = options();
    o.timing.wait_limit = c.wait_limit;
    testing::run_coro(lumetra_session_touch_progress(*shared_));
    clock_->advance(1000s);
    run(window_session("w-1", "tok-w"), o);
    if (releaser.joinable()) releaser.join();
    expect_failed("w-1", c.text);
    // The waiting phase began with a touch, so a long preparation plus a full wait is no stall.
    EXPECT_EQ(testing::run_coro(lumetra_session_watchdog_snapshot(*shared_)).progress_age_secs, 0u);
    if (c.script.size() > 1) {
      // The builder was cancelled: its ffmpeg goes.
      ASSERT_TRUE(fresh.pid().has_value());
      // Polled, because the process may take a moment to end after run() returns.
      EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(*fresh.pid()); }));
    }
    EXPECT_FALSE(fs::exists(work_ / "lm-b3-w-1.mp4"));
    EXPECT_FALSE(fs::exists(work_ / "lm-b3-w-1.zip"));
    // Checked in full where the builder ended by itself. For a cancelled builder, the two checks
    // above cover just the product files.
    if (!c.build_hangs) EXPECT_THAT(download_folder_names(work_), IsEmpty());
    // The connection was dropped without a close frame from the hub, and nothing was sent.
    const json closes = cloud_.wait_log({{"kind", "relay_close"}});
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_NE(closes[0]["by"], "client");
    EXPECT_THAT(cloud_.log({{"kind", "relay"}}), IsEmpty());
  }
}

TEST_F(DownloadSessionTest, EndWithoutConfirmationIsReportedBeforeTheCloseFrame) {
  fake_segments();
  package_of(5000);
  cloud_.set_relay_viewer("tok-e", json::array({{{"send_json", {{"type", "peer_joined"}}}},
                                                {{"wait_for", "end"}},
                                                {{"send_json", {{"type", "seek"}, {"byte_offset", 0}}}}}));
  DownloadOptions o = options();
  // The viewer answers "end" with a seek, which does not count as a confirmation, so the session
  // waits until this limit passes.
  o.timing.end_ack_limit = 1s;
  run(window_session("e-1", "tok-e"), o);
  const auto seen = reports();
  // 5000 bytes never reach the first mebibyte mark, so no progress report comes between "active"
  // and the final status.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["status"], "active");
  EXPECT_EQ(seen[1], (json{{"error", "传输中断：下载端没有确认收齐，文件可能不完整，请重新下载。"},
                           {"sessionId", "e-1"},
                           {"status", "failed"}}));
  const json closes = cloud_.wait_log({{"kind", "relay_close"}});
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["code"], nullptr);
  // Once the transfer has finished, the hub closes the connection itself even on failure, unlike a
  // session that fails while waiting for its viewer.
  EXPECT_EQ(closes[0]["by"], "client");
  const long failed_seq = cloud_.log({{"kind", "http"}, {"path", kStatusPath}}).back()["seq"].get<long>();
  EXPECT_GT(closes[0]["seq"].get<long>(), failed_seq);
  EXPECT_FALSE(still_running("e-1"));
  EXPECT_THAT(download_folder_names(work_), IsEmpty());
}

TEST_F(DownloadSessionTest, ViewerGoneDuringTheTransferIsSeenByAFailedSend) {
  fake_segments();
  // Far more than the socket buffers are expected to hold, so the hub is still sending when the
  // viewer drops after the first byte.
  package_of(64 * 1024 * 1024);
  cloud_.set_relay_viewer(
      "tok-g", json::array({{{"send_json", {{"type", "peer_joined"}}}}, {{"wait_bytes", 1}}, {{"drop", nullptr}}}));
  run(window_session("g-1", "tok-g"));
  const auto seen = reports();
  // How many mebibyte marks pass before a send fails depends on timing, so the reports in between
  // are left open.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front()["totalBytes"], 64 * 1024 * 1024);
  EXPECT_EQ(seen.back(), (json{{"error", "传输中断：观看端已断开，下载未完成，请重新下载。"},
                               {"sessionId", "g-1"},
                               {"status", "failed"}}));
  EXPECT_FALSE(still_running("g-1"));
  EXPECT_THAT(download_folder_names(work_), IsEmpty());
}

}  // namespace
}  // namespace corvane::lumetra
