// Local playback over a real local API server: the viewing session and its packing window in the
// fake cloud, real segment files (Debian ffmpeg, and large sparse ones for the stop cases) in a
// private folder, the bytes received as binary frames by a paired page, and the session row's
// course through "connecting", "active" and "ended".
#include "core/lumetra/sessions/local_playback.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/eventually.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/unit/lumetra/segment_support.hpp"
#include "tests/unit/ws/lumetra_actions_fixture.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using lumetra::testing_support::segment_name;
using lumetra::testing_support::set_modified;
using lumetra::testing_support::sparse_segment;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Where the reader's open file stands, from this process's descriptor table; none when no
// descriptor names the file.
std::optional<std::uint64_t> reader_position(const fs::path& file) {
  // Works because the hub's reader runs inside this test process. The link target is an absolute,
  // resolved path, so `file` must be given in that form to match.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can close between the listing and this call; with the error code the link then
    // reads as an empty path and is skipped instead of throwing.
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != file) continue;
    // On Linux the first line of an fdinfo entry is "pos:" and the current offset in decimal.
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    std::uint64_t value = 0;
    if (info >> key >> value && key == "pos:") return value;
  }
  return std::nullopt;
}

// The playback tests' variables, set before the hub fixture starts any thread (its log capture
// among them) and restored after it has stopped them: setenv may not race a getenv elsewhere.
struct LocalPlaybackEnv {
  ScopedEnv tz_{"TZ", "UTC"};
  // By convention "*" exempts all hosts from proxying, so a proxy set on the build machine cannot
  // come between the hub and the fake cloud. Both spellings are set because programs differ in
  // which one they read.
  ScopedEnv no_proxy_{"no_proxy", "*"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
};

// The order of the bases carries the rule above: LocalPlaybackEnv is constructed before the hub
// fixture and destroyed after it. Swapping them would change the environment while threads run.
class LocalPlayback : private LocalPlaybackEnv, public LumetraActionsTest {
 protected:
  // Encoding is slow, so one clip of 4 s (40 frames at 10 per second) is made for the whole suite
  // and real_segment() copies it.
  static void SetUpTestSuite() {
    media_ = new TempDir;
    make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-t", "4", "-c:v", "libx264", "-pix_fmt",
                "yuv420p", (media_->path() / "clip.mp4").string()});
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  // win-1 lasts 40 s, from 07:58:10 to 07:58:50, and the segment times in the tests are chosen
  // around it. Session s1 waits for the hub on that window.
  void SetUp() override {
    LumetraActionsTest::SetUp();
    cloud().insert_rows(
        "pack_video_windows",
        json::array({{{"id", "win-1"}, {"opened_at", "2026-03-01T07:58:10Z"}, {"closed_at", "2026-03-01T07:58:50Z"}}}));
    add_session("s1", "win-1");
  }

  // hub_row_id must equal the hub_id of the inserted session rows, otherwise a start is refused as
  // another computer's session. The 60 s segment length agrees with the modification times the
  // segment helpers set.
  config::HubConfig playback_config() {
    config::HubConfig config = lumetra_config();
    config.cloud.supabase_url = cloud().base_url();
    config.cloud.supabase_anon_key = cloud().anon_key();
    config.cloud.organization_id = "org-1";
    config.cloud.hub_row_id = "hub-1";
    config.lumetra.segments_dir = folder_.string();
    config.lumetra.segment_seconds = 60;
    return config;
  }
  void start_playback() { start_lumetra(playback_config()); }

  void add_session(const std::string& id, const json& window, const std::string& status = "awaiting_hub") {
    cloud().insert_rows(
        "pack_video_fetch_requests",
        json::array(
            {{{"id", id}, {"hub_id", "hub-1"}, {"window_id", window}, {"mode", "stream"}, {"status", status}}}));
  }
  // Reads the fake's table directly, so it adds no request to the log; JSON null when the id has
  // no row.
  json session_row(const std::string& id) {
    for (const json& row : cloud().rows("pack_video_fetch_requests")) {
      if (row["id"] == id) return row;
    }
    return nullptr;
  }
  // The bodies the hub sent for one session, in log order. Rows changed through cloud() itself do
  // not appear here. The "&" after the id keeps s1 from also matching an id such as s10.
  std::vector<json> status_writes(const std::string& id) {
    std::vector<json> out;
    for (const json& entry :
         cloud().log({{"kind", "http"}, {"method", "PATCH"}, {"path", "/rest/v1/pack_video_fetch_requests"}})) {
      if (entry["query"].get<std::string>().find("id=eq." + id + "&") == std::string::npos) continue;
      out.push_back(json::parse(entry["body"].get<std::string>()));
    }
    return out;
  }

  // A copy of the real recording as the segment that starts at `start` (UTC), closed a minute later.
  fs::path real_segment(const char* start) {
    // An existing folder is fine here, but copy_file() throws when the target exists, so a test
    // can use each start time once.
    fs::create_directories(folder_);
    const fs::path path = folder_ / segment_name(utc(start));
    fs::copy_file(media_->path() / "clip.mp4", path);
    set_modified(path, utc(start) + 60s);
    return path;
  }
  // A sparse file takes next to no disk space and reads as zero bytes, which is what the content
  // checks compare against.
  fs::path big_segment(const char* start, std::uint64_t size) {
    return sparse_segment(folder_, utc(start), size, utc(start) + 60s);
  }

  // Keys in `extra` are merged over the two standard ones, and would replace them if they had the
  // same name.
  json start_request(const std::string& session, const std::string& file, json extra = json::object(),
                     TestClient* on = nullptr) {
    json params{{"sessionId", session}, {"fileName", file}};
    params.update(extra);
    return ask("lumetra.play.start", params, on);
  }
  // Reads binary frames up to the next text message: that text and the bytes before it.
  std::pair<std::string, std::uint64_t> read_to_text(TestClient& on) {
    std::uint64_t bytes = 0;
    for (;;) {
      const std::string message = on.read();
      // An empty message stands for the end of the connection, so the caller then gets an empty
      // text with the bytes counted so far.
      if (message.empty() || !on.last_binary()) return {message, bytes};
      bytes += message.size();
    }
  }
  // Binary frames until `bytes` arrived (or the connection ends); their concatenation.
  std::string read_bytes(TestClient& on, std::uint64_t bytes) {
    std::string got;
    // Whole frames are appended, so the result can be longer than asked for; callers compare size
    // or content and would notice surplus bytes. With `bytes` 0 nothing is read.
    while (got.size() < bytes) {
      const std::string frame = on.read();
      if (frame.empty()) break;
      EXPECT_TRUE(on.last_binary());
      EXPECT_LE(frame.size(), lumetra::kPlaybackReadSize);
      got += frame;
    }
    return got;
  }
  // The row turning "ended" and the slot becoming free are separate steps, so a test that starts
  // another playback waits for both.
  bool slot_empty() { return !run_coro(runtime_->current_play_session_id()); }
  // The error column holds the reason for every kind of ending, a normal one ("播放结束") included.
  bool ended_with(const std::string& id, const std::string& reason) {
    const json row = session_row(id);
    return row["status"] == "ended" && row["error"] == reason;
  }

  static inline TempDir* media_ = nullptr;
  // dir_ comes from the base class and is constructed by now. The folder itself appears when a
  // segment helper first needs it.
  fs::path folder_ = dir_.path() / "segments";
};

TEST(PlaybackStart, PositionTable) {
  // offsetBytes wins over the range forms (1000 over 5). A value that is negative, fractional or a
  // string is passed over, not rounded or converted: -1 gives way to range.start 7, and 1.5 to
  // rangeStart 9. With nothing usable left, or params that are no object, playback starts at 0.
  const struct {
    json params;
    std::uint64_t start;
  } cases[] = {
      {{{"offsetBytes", 1000}, {"rangeStart", 5}}, 1000},
      {{{"offsetBytes", -1}, {"range", {{"start", 7}}}}, 7},
      {{{"offsetBytes", "1000"}}, 0},
      {{{"offsetBytes", 1.5}, {"rangeStart", 9}}, 9},
      {{{"range", {{"start", -3}}}}, 0},
      {json::object(), 0},
      {json::array(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(lumetra::playback_start_position(c.params), c.start) << c.params.dump();
}

TEST_F(LocalPlayback, AWholePlaybackAndTheNextOne) {
  const fs::path file = real_segment("2026-03-01T07:58:00Z");
  const std::string content = read_file(file);
  start_playback();
  const json reply = start_request("s1", file.filename().string(), {{"offsetBytes", 100}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const json& data = reply["data"];
  // The shape of a version 4 UUID: the third group starts with 4, the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(data["streamId"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(data["fileName"], file.filename().string());
  // totalBytes is the size of the whole file, not what remains after the start position.
  EXPECT_EQ(data["totalBytes"], content.size());
  EXPECT_EQ(data["startByte"], 100);
  EXPECT_EQ(data["mime"], "video/mp4");

  EXPECT_EQ(read_bytes(*page_, content.size() - 100), content.substr(100));
  ASSERT_TRUE(eventually([&] { return ended_with("s1", "播放结束"); }));
  const std::vector<json> writes = status_writes("s1");
  // One write each for connecting, active and ended. The list is read after the row shows "ended",
  // so the last write is in it.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], (json{{"status", "connecting"}}));
  EXPECT_EQ(writes[1], (json{{"status", "active"}}));
  // The end is stamped from the test's clock, which makes the exact milliseconds predictable.
  EXPECT_EQ(writes[2]["completed_at"], "2026-03-01T08:00:00.250+00:00");
  EXPECT_TRUE(eventually([&] { return slot_empty(); }));

  // The slot is free again: the next session plays (from its end: nothing to send).
  add_session("s2", "win-1", "active");
  // The limit is the file size itself: size + 1 is refused, while size is accepted below and sends
  // no bytes. The refusal leaves s2 playable, and the three writes counted at the end show that it
  // wrote nothing to the row.
  EXPECT_EQ(start_request("s2", file.filename().string(), {{"offsetBytes", content.size() + 1}})["error"],
            bad_request("起播位置超出了这个片段的大小"));
  const json next = start_request("s2", file.filename().string(), {{"rangeStart", content.size()}});
  ASSERT_EQ(next["ok"], true) << next.dump();
  EXPECT_TRUE(eventually([&] { return ended_with("s2", "播放结束"); }));
  EXPECT_EQ(status_writes("s2").size(), 3u);
}

TEST_F(LocalPlayback, Refusals) {
  // Against win-1 (07:58:10 to 07:58:50): this minute overlaps the window, the one from 07:40:00
  // ended long before it, and 07:59:00 lies exactly on the 10 s allowed after closing. That is why
  // the last one, once removed, is reported as missing and not as outside the window.
  const fs::path inside = real_segment("2026-03-01T07:58:00Z");
  const fs::path outside = real_segment("2026-03-01T07:40:00Z");
  const fs::path deleted = real_segment("2026-03-01T07:59:00Z");
  write_file(folder_ / "seg-20260301T075800.txt", "x");
  cloud().insert_rows("pack_video_windows", json::array({{{"id", "win-bad"}, {"opened_at", nullptr}}}));
  add_session("ended", "win-1", "ended");
  // "nowin" has neither window nor mode and is refused for the window; "other-hub" gets the same
  // answer as an unknown id, so a page cannot tell the two apart.
  cloud().insert_rows("pack_video_fetch_requests",
                      json::array({{{"id", "dl"}, {"hub_id", "hub-1"}, {"window_id", "win-1"}, {"mode", "download"}},
                                   {{"id", "nowin"}, {"hub_id", "hub-1"}},
                                   {{"id", "other-hub"}, {"hub_id", "hub-2"}, {"window_id", "win-1"}}}));
  add_session("lost-window", "win-none");
  add_session("bad-window", "win-bad");
  start_playback();
  const std::string name = inside.filename().string();
  auto error = [](const char* code, const char* message) { return json{{"code", code}, {"message", message}}; };
  // Names are judged before the disk: seg-20260301T075830.mp4 never existed, but its time fits the
  // window, so the answer is file_missing. "../segments/" leads back to the right folder and is
  // still refused, as is the .txt file that does exist there.
  const struct {
    const char* session;
    std::string file;
    json error;
  } cases[] = {
      {"", name, bad_request("缺少 sessionId 或 fileName")},
      {"s1", "", bad_request("缺少 sessionId 或 fileName")},
      {"nobody", name, error("unauthorized", "这个播放会话不存在或不属于这台电脑")},
      {"other-hub", name, error("unauthorized", "这个播放会话不存在或不属于这台电脑")},
      {"ended", name, error("unauthorized", "这个播放会话已经结束")},
      {"dl", name, error("unsupported", "这一版先支持在线播放，下载功能随后开放")},
      {"nowin", name, error("unauthorized", "这个播放会话缺少录像窗口")},
      {"lost-window", name, error("unauthorized", "找不到这个打包窗口")},
      {"bad-window", name, error("unauthorized", "这个打包窗口缺少开始时间，无法播放")},
      {"s1", "../" + name, error("unauthorized", "只能播放这个订单录像窗口内的片段")},
      {"s1", "../segments/" + name, error("unauthorized", "只能播放这个订单录像窗口内的片段")},
      {"s1", "seg-20260301T075800.txt", error("unauthorized", "只能播放这个订单录像窗口内的片段")},
      {"s1", outside.filename().string(), error("unauthorized", "只能播放这个订单录像窗口内的片段")},
      {"s1", "seg-20260301T075830.mp4", error("file_missing", "这个片段已经不在这台电脑上了（可能已被清理）")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_request(c.session, c.file)["error"], c.error) << c.session << " " << c.file;
  }
  // A kept segment removed before the start.
  fs::remove(deleted);
  EXPECT_EQ(start_request("s1", deleted.filename().string())["error"],
            error("file_missing", "这个片段已经不在这台电脑上了（可能已被清理）"));
  // A refused start touches neither the cloud row nor the slot, so s1 is still unused after all
  // the cases above.
  EXPECT_TRUE(status_writes("s1").empty());
  EXPECT_TRUE(slot_empty());

  // Cloud failures, logged.
  cloud().add_fault({{"method", "GET"}, {"path", "/rest/v1/pack_video_windows"}, {"times", 1}, {"status", 500}});
  EXPECT_EQ(start_request("s1", name)["error"], error("INTERNAL", "读取录像窗口失败，请稍后重试"));
  // Without "times" this fault lasts until clear_faults(). The session is looked up before its
  // window, so the request fails here and never gets to the window.
  cloud().add_fault({{"method", "GET"}, {"path", "/rest/v1/pack_video_fetch_requests"}, {"status", 500}});
  EXPECT_EQ(start_request("s1", name)["error"], error("INTERNAL", "读取播放会话失败，请稍后重试"));
  // The session failure came second, so once its line has arrived the window's line can be checked
  // without waiting.
  EXPECT_TRUE(eventually([&] { return log_.contains("lumetra: 读取播放会话 s1 失败："); }));
  EXPECT_TRUE(log_.contains("lumetra: 读取录像窗口 win-1 失败："));
  cloud().clear_faults();

  // An incomplete binding.
  set_config([](config::HubConfig& config) { config.cloud.hub_row_id = "  "; });
  // A row id of blanks counts as no binding.
  EXPECT_EQ(start_request("s1", name)["error"], error("unsupported", "这台电脑还没有完成云端绑定，暂时不能播放录像"));
}

TEST_F(LocalPlayback, WindowRules) {
  // Closed at 07:58:50: a segment starting 9 s later still plays.
  const fs::path late = real_segment("2026-03-01T07:58:59Z");
  // A still open window plays up to now plus 10 s.
  cloud().insert_rows(
      "pack_video_windows",
      json::array({{{"id", "win-open"}, {"opened_at", "2026-03-01T07:59:30Z"}, {"closed_at", nullptr}}}));
  // The clock stands just after 08:00:00, so the open window reaches to just after 08:00:10 and a
  // start at 08:00:05 fits.
  const fs::path recent = big_segment("2026-03-01T08:00:05Z", 10);
  // big_segment() dated the file a minute after its start, 08:01:05, ahead of the clock; this
  // moves it back to 08:00:00.
  set_modified(recent, utc("2026-03-01T08:00:00Z"));
  add_session("open", "win-open");
  start_playback();
  ASSERT_EQ(start_request("s1", late.filename().string())["ok"], true);
  EXPECT_EQ(read_bytes(*page_, fs::file_size(late)).size(), fs::file_size(late));
  ASSERT_TRUE(eventually([&] { return ended_with("s1", "播放结束"); }));
  // There is one slot for all sessions; starting "open" before it is free would be answered with
  // hub_busy.
  ASSERT_TRUE(eventually([&] { return slot_empty(); }));
  ASSERT_EQ(start_request("open", recent.filename().string())["ok"], true);
  EXPECT_EQ(read_bytes(*page_, 10), std::string(10, '\0'));
  ASSERT_TRUE(eventually([&] { return ended_with("open", "播放结束"); }));
}

TEST_F(LocalPlayback, ASessionTableWithoutModePasses) {
  // Starts from the fake's own schema and takes out the one column, so the rest of the table stays
  // as the other tests know it. `columns` refers into `schema`, so the erase changes what
  // put_table() receives.
  json schema = json::parse(read_file(fakes_dir() / "cloud" / "schema" / "pack_video_fetch_requests.json"));
  json& columns = schema["columns"];
  columns.erase(std::remove_if(columns.begin(), columns.end(), [](const json& c) { return c["name"] == "mode"; }),
                columns.end());
  cloud().put_table(schema);
  // s1 is inserted anew for the replaced table, this time with no mode to name.
  cloud().insert_rows("pack_video_fetch_requests",
                      json::array({{{"id", "s1"}, {"hub_id", "hub-1"}, {"window_id", "win-1"}}}));
  const fs::path file = real_segment("2026-03-01T07:58:00Z");
  start_playback();
  ASSERT_EQ(start_request("s1", file.filename().string())["ok"], true);
  // Nothing reads the frames here; the short clip has to fit into the queue and the sockets for
  // the reader to reach its end.
  EXPECT_TRUE(eventually([&] { return ended_with("s1", "播放结束"); }));
}

TEST_F(LocalPlayback, StopTheBusySlotAndClosing) {
  // Much larger than the queue and the sockets can hold, so the reader cannot finish while the
  // page does not read.
  const fs::path file = big_segment("2026-03-01T07:58:00Z", 64 * kMiB);
  const std::string name = file.filename().string();
  add_session("s2", "win-1");
  start_playback();
  ASSERT_EQ(start_request("s1", name)["ok"], true);
  // The page reads nothing: the reader fills the connection's queue and waits there.
  ASSERT_TRUE(eventually([&] { return reader_position(file).value_or(0) >= 16 * kMiB; }));

  auto other = client();
  // A different session on a different connection is refused as well: the slot belongs to the hub,
  // not to a page.
  EXPECT_EQ(start_request("s2", name, json::object(), other.get())["error"],
            (json{{"code", "hub_busy"}, {"message", "这台电脑正在给另一个窗口播放录像，请先关掉那边的播放再试"}}));

  // Stop: the frames queued before the reply arrive first, then the reader ends at its next turn.
  page_->send(
      json{{"id", "stop"}, {"action", "lumetra.play.stop"}, {"params", {{"sessionId", "s1"}}}, {"token", kPageToken}}
          .dump());
  // The reply sits behind the queued binary frames, so the request was sent by hand and the frames
  // are counted on the way to it.
  const auto [reply, received] = read_to_text(*page_);
  EXPECT_EQ(json::parse(reply)["data"], (json{{"stopped", true}}));
  EXPECT_GT(received, 0u);
  ASSERT_TRUE(eventually([&] { return ended_with("s1", "用户已关闭播放"); }));
  ASSERT_TRUE(eventually([&] { return slot_empty(); }));

  // The other page plays now, and leaves mid-file.
  ASSERT_EQ(start_request("s2", name, json::object(), other.get())["ok"], true);
  // Waiting for 16 MiB makes sure that the connection is dropped while the reader is in the middle
  // of the file.
  ASSERT_TRUE(eventually([&] { return reader_position(file).value_or(0) >= 16 * kMiB; }));
  other->drop();
  ASSERT_TRUE(eventually([&] { return session_row("s2")["status"] == "ended"; }));
  // Either the closing of the connection or the reader's failed send can end the playback first,
  // so both reasons are accepted.
  EXPECT_THAT(session_row("s2")["error"].get<std::string>(), ::testing::AnyOf("用户已关闭播放", "观看端已断开"));
  EXPECT_FALSE(session_row("s2")["completed_at"].is_null());
  EXPECT_TRUE(eventually([&] { return slot_empty(); }));
}

TEST_F(LocalPlayback, ASlowPageHoldsTheReaderAndALookupFailureKeepsPlaying) {
  const fs::path file = big_segment("2026-03-01T07:58:00Z", 64 * kMiB);
  start_playback();
  ASSERT_EQ(start_request("s1", file.filename().string())["ok"], true);
  ASSERT_TRUE(eventually([&] { return reader_position(file).value_or(0) >= 16 * kMiB; }));
  // The reader settles: 64 queued frames and what the sockets hold, far from the file's end.
  std::uint64_t settled = 0;
  // Two equal samples 300 ms apart count as standing still. If the file is not open, `before` is
  // empty and differs from the 0 in `settled`, so a reader that has gone is not mistaken for a
  // waiting one.
  ASSERT_TRUE(eventually([&] {
    const auto before = reader_position(file);
    std::this_thread::sleep_for(300ms);
    settled = reader_position(file).value_or(0);
    return before == settled;
  }));
  // The reader must be held well short of 64 MiB; without that limit a slow page would pull the
  // whole file into memory.
  EXPECT_LE(settled, 48 * kMiB);

  // The next check fails in the cloud: playing goes on to the end.
  cloud().add_fault({{"method", "GET"}, {"path", "/rest/v1/pack_video_fetch_requests"}, {"status", 500}});
  // Moves the clock past the interval between session checks. The reader is still blocked, so the
  // check comes once the page reads again.
  clock_->advance(6s);
  const std::string bytes = read_bytes(*page_, 64 * kMiB);
  EXPECT_EQ(bytes.size(), 64 * kMiB);
  EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
  ASSERT_TRUE(eventually([&] { return ended_with("s1", "播放结束"); }));
  // Proves that a lookup did fail during playback; otherwise the test would also pass if no check
  // had been made.
  EXPECT_FALSE(
      cloud()
          .log({{"kind", "http"}, {"method", "GET"}, {"path", "/rest/v1/pack_video_fetch_requests"}, {"status", 500}})
          .empty());
}

TEST_F(LocalPlayback, TheCloudEndingTheSessionStopsTheReaderSilently) {
  const fs::path file = big_segment("2026-03-01T07:58:00Z", 64 * kMiB);
  start_playback();
  ASSERT_EQ(start_request("s1", file.filename().string())["ok"], true);
  ASSERT_TRUE(eventually([&] { return reader_position(file).value_or(0) >= 16 * kMiB; }));
  // Changed in the table itself, as the cloud would do it, so it does not count among the hub's
  // writes below.
  cloud().update_rows("pack_video_fetch_requests", {{"id", "s1"}}, {{"status", "failed"}});
  clock_->advance(6s);
  // A page that reads on: the reader stops at its next check, before the file's end.
  std::uint64_t received = 0;
  // The page has to keep reading, or the blocked reader would not get to its check; the main
  // thread is meanwhile polling the slot. `received` needs no lock because it is read after the
  // join.
  std::thread drain([&] {
    for (;;) {
      const std::string frame = page_->read();
      if (frame.empty()) break;
      received += frame.size();
    }
  });
  // Kept for later instead of asserted here: a failing ASSERT returns at once, and destroying a
  // thread that was not joined terminates the program.
  const bool emptied = eventually([&] { return slot_empty(); });
  // Ends the read the drain thread may be blocked in; it then gets an empty frame and leaves its
  // loop.
  page_->drop_from_another_thread();
  drain.join();
  ASSERT_TRUE(emptied);
  EXPECT_LT(received, 64 * kMiB);
  // The hub leaves the cloud's "failed" as it is and adds no "ended" write of its own.
  EXPECT_EQ(session_row("s1")["status"], "failed");
  EXPECT_EQ(status_writes("s1").size(), 2u);  // connecting, active
}

}  // namespace
}  // namespace corvane::testing
