// The live view end to end through the real program: the numbered RTSP test camera recorded with its
// live tap on, the live manager claiming each viewer's session from the fake cloud (woken by the
// cloud's signal row), the signalling over the cloud's live channel, and GStreamer's webrtcbin
// decoding what the program sends. What a viewer shows is what the camera saw a moment ago, from
// its first picture on: the first viewer, whose session starts the camera's ingest seconds after
// the recorder began serving its tap (pictures made while nobody read are never played), and a
// second one that joins once the camera's frame ring is full.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/capture/recorder_args.hpp"
#include "core/live/live_frame_ring.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/live_glass_rig.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/tap_recorder.hpp"
#include "tests/support/webrtc_loopback.hpp"
#include "tests/unit/desktop/desktop_session.hpp"

namespace corvane::testing {
namespace {

using nlohmann::json;

// The station's row in the cloud: a uuid, as the signal table's hub column holds one.
constexpr std::string_view kLiveHubRow = "5d0c7a52-8f0e-4d7b-9a59-3c2f5e1b7a10";
bool live_view_text_has(const std::string& text, std::string_view needle) {
  return text.find(needle) != std::string::npos;
}

// The hub API's live claim: the next claim hands out `sessions`, every later one none.
void answer_live_claims(const FakeCloud& cloud, const json& sessions) {
  cloud.add_route(json{{"method", "POST"},
                       {"path", "/api/wms/lumetra/sessions/claim"},
                       {"headers", {{"x-hub-id", kLiveHubRow}}},
                       {"responses", json::array({{{"json", {{"ok", true}, {"sessions", sessions}}}},
                                                  {{"json", {{"ok", true}, {"sessions", json::array()}}}}})}});
}

// The program's answer to the session's offer, once it has posted one.
std::optional<std::string> posted_answer(const FakeCloud& cloud, const std::string& session_id) {
  const json posted = cloud.live_session(session_id).value("posted", json::array());
  for (const json& body : posted) {
    if (body.value("kind", "") == "answer" && body.contains("payload") && body["payload"].contains("sdp")) {
      return body["payload"]["sdp"].get<std::string>();
    }
  }
  return std::nullopt;
}

// One viewer's page: the webrtcbin viewer, its session in the cloud's live channel, and its reading.
struct LiveViewer {
  explicit LiveViewer(std::string id) : session_id(std::move(id)) {}

  std::string text() const { return fmt::format("{}", fmt::join(process.lines(), "\n")); }
  std::optional<GlassFrame> next(std::chrono::milliseconds limit) {
    return next_glass_frame(process, read_from, limit);
  }

  std::string session_id;
  ViewerProcess process{{"--numbered"}};
  std::size_t read_from = 0;
  std::chrono::steady_clock::time_point connected_at{};
};

class LiveViewDesktop {
 public:
  LiveViewDesktop() {
    cloud_.insert_rows(
        "corvanes",
        json{{"id", kLiveHubRow}, {"organization_id", "org-1"}, {"name", "PACK-01-live"}, {"binding_state", "active"}});
    answer_live_claims(cloud_, json::array());
    cloud_.add_route(json{{"method", "POST"},
                          {"path", "/api/wms/lumetra/sessions/live/status"},
                          {"responses", json::array({{{"json", {{"ok", true}}}}})}});
  }

  // Viewers start before the session's private home is set: GStreamer keeps its plugin registry
  // under the user's home, and a fresh one is slow to build.
  std::unique_ptr<LiveViewer> viewer(std::string session_id) {
    return std::make_unique<LiveViewer>(std::move(session_id));
  }

  // The program recording the camera in standalone mode, bound to the cloud's station row, with its
  // tap listening, its live manager claiming and its signal table subscription up.
  void start_program() {
    session_.emplace();
    tap_.emplace(HeldTapPort::take_or_throw("desk-live-"));
    camera_id_ = tap_->camera_id();
    const std::filesystem::path config_dir = session_->dir() / "appdata" / "QuilloryHub";
    std::filesystem::create_directories(config_dir);
    write_file(config_dir / "config.toml", recording_station_config({.camera_address = camera_.address(),
                                                                     .camera_id = camera_id_,
                                                                     .segments_dir = session_->dir() / "recordings",
                                                                     .lan_retrieval_port = free_port(),
                                                                     .cloud_url = cloud_.base_url(),
                                                                     .anon_key = cloud_.anon_key(),
                                                                     .hub_row = std::string(kLiveHubRow)}));
    program_ = session_->start({"--minimized"});
    ASSERT_TRUE(wait_until([&] { return unix_socket_listening(tap_->tap_socket()); }, 240s))
        << "the recorder's tap never listened\n"
        << session_->file("stderr.txt") << log();
    tap_listening_since_ = std::chrono::steady_clock::now();
    ASSERT_FALSE(cloud_.wait_log(json{{"kind", "http"}, {"path", "/api/wms/lumetra/sessions/claim"}}, 1, 240s).empty())
        << log();
    ASSERT_TRUE(wait_until([&] { return live_view_text_has(log(), "信号表订阅成功"); }, 240s)) << log();
  }

  // A page opens the viewer's session: its offer (made after gathering, so its candidates are in
  // it, and signalled again one by one) waits in the live channel, the claim hands the session out
  // and the cloud's signal row wakes the live manager. The viewer gets the program's answer; its
  // connection (ICE connected) is noted.
  void connect(LiveViewer& viewer) {
    const auto offer = viewer.process.wait_line([](const std::string& l) { return l.starts_with("offer "); }, 120s);
    ASSERT_TRUE(offer) << viewer.text();
    cloud_.push_live_signal(viewer.session_id, "offer", {{"sdp", json::parse(offer->substr(6)).get<std::string>()}});
    for (const std::string& line : viewer.process.lines()) {
      if (line.starts_with("candidate ")) {
        cloud_.push_live_signal(viewer.session_id, "ice", {{"candidate", line.substr(10)}});
      }
    }
    answer_live_claims(
        cloud_, json::array({{{"session_id", viewer.session_id}, {"expires_at", ""}, {"camera_id", camera_id_}}}));
    cloud_.insert_rows("corvane_sync_signals", json{{"hub_id", kLiveHubRow}, {"domain", "lumetra.session"}});

    std::optional<std::string> answer;
    ASSERT_TRUE(wait_until([&] { return (answer = posted_answer(cloud_, viewer.session_id)).has_value(); }, 240s))
        << cloud_.live_session(viewer.session_id).dump() << "\n"
        << log();
    viewer.process.send_line("answer " + json(*answer).dump());
    const auto connected = viewer.process.wait_line(
        [](const std::string& l) { return l == "ice connected" || l == "ice completed"; }, 120s);
    ASSERT_TRUE(connected) << viewer.text() << "\n" << log();
    viewer.connected_at = std::chrono::steady_clock::now();
  }

  // The cloud ends the session; the program ends its part.
  void end(const LiveViewer& viewer) {
    cloud_.set_session_status(viewer.session_id, "ended");
    EXPECT_TRUE(wait_until([&] {
      return live_view_text_has(log(), "signal bridge ended session_id=" + viewer.session_id);
    })) << log();
  }

  void stop_program() { session_->stop_program(program_); }

  std::string log() const { return session_ ? session_->hub_log() : std::string(); }
  const FakeCloud& cloud() const { return cloud_; }
  std::chrono::steady_clock::time_point tap_listening_since() const { return tap_listening_since_; }

 private:
  FakeRtspCamera camera_{FakeRtspCamera::Numbered{"/cam"}};
  FakeCloud cloud_;
  // Held while the program may run its tap.
  std::optional<HeldTapPort> tap_;
  std::optional<DesktopSession> session_;
  std::string camera_id_;
  platform::Child program_;
  std::chrono::steady_clock::time_point tap_listening_since_{};
};

// How many of the camera's pictures may lie between a viewer's first picture and its first one
// under a second old: the newest key frame it starts from is at most a second (one key frame
// interval) behind the newest picture, and one more second is room for the pictures on their way.
constexpr unsigned kStartPictures = 2 * 10;

// From its first picture on, a viewer sees what the camera saw a moment ago: pictures under a second
// old come within a deadline a loaded machine meets, and the pictures before the first of them are
// at most kStartPictures of the camera's (counted by their numbers, so that the machine's speed does
// not enter): a start on pictures that waited for a reader would put seconds of them there.
void expect_fresh_from_the_start(LiveViewer& viewer, const LiveViewDesktop& desk, GlassFrame& fresh) {
  std::optional<GlassFrame> first;
  const FreshFrame found = first_fresh_frame(
      [&](std::chrono::milliseconds left) {
        auto frame = viewer.next(left);
        if (frame && !first) first = frame;
        return frame;
      },
      viewer.connected_at + 2min);
  ASSERT_TRUE(found.fresh) << viewer.session_id << ": no picture under a second old; the youngest decoded was "
                           << found.youngest_ms << " ms old\n"
                           << viewer.text() << "\n"
                           << desk.log();
  EXPECT_LE(found.fresh->number - first->number, kStartPictures)
      << viewer.session_id << ": the first picture (" << first->number << ", " << first->age_ms
      << " ms old) lies that many pictures before the first fresh one (" << found.fresh->number << ")\n"
      << viewer.text();
  fresh = *found.fresh;
}

TEST(Desktop, ALiveViewerSeesWhatTheCameraSawAMomentAgoFromItsFirstPicture) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  LiveViewDesktop desk;
  const auto first = desk.viewer("desk-live-1");
  const auto second = desk.viewer("desk-live-2");
  ASSERT_NO_FATAL_FAILURE(desk.start_program());

  // The first viewer's session starts the camera's ingest, connecting seconds after the recorder
  // began serving its tap: the recorder has made pictures for the tap all that time. The hold is the
  // case under test, not a wait for something to happen.
  const auto hold_until = desk.tap_listening_since() + 6s;
  ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() >= hold_until; }, 30s));
  ASSERT_NO_FATAL_FAILURE(desk.connect(*first));
  GlassFrame fresh;
  ASSERT_NO_FATAL_FAILURE(expect_fresh_from_the_start(*first, desk, fresh));
  // It stays live while the ring fills: after more pictures than the ring holds, pictures under a
  // second old still come (a loaded machine may make one late, a viewer left behind makes all).
  GlassFrame latest = fresh;
  while (latest.number < fresh.number + live::LiveFrameRing::kCapacity + 10) {
    const auto next = first->next(std::chrono::minutes(1));
    ASSERT_TRUE(next) << first->text();
    latest = *next;
  }
  const auto next_fresh = [](LiveViewer& viewer) {
    return first_fresh_frame([&](std::chrono::milliseconds left) { return viewer.next(left); },
                             std::chrono::steady_clock::now() + 1min);
  };
  const FreshFrame still = next_fresh(*first);
  EXPECT_TRUE(still.fresh) << "youngest after the ring filled: " << still.youngest_ms << " ms\n" << first->text();

  // A second viewer joins a full ring: it starts from the newest picture, not the oldest one held.
  ASSERT_NO_FATAL_FAILURE(desk.connect(*second));
  // Its first picture is the newest key frame's (one a second), not one from the ring's far end
  // twelve seconds back, played out in a rush.
  ASSERT_NO_FATAL_FAILURE(expect_fresh_from_the_start(*second, desk, fresh));
  // And it goes on with the camera's newer pictures.
  const FreshFrame later = next_fresh(*second);
  ASSERT_TRUE(later.fresh) << "youngest after the first fresh one: " << later.youngest_ms << " ms\n" << second->text();
  EXPECT_GT(later.fresh->number, fresh.number) << second->text();
  // The program told the cloud each viewer is watching.
  const json statuses = desk.cloud().log(json{{"kind", "http"}, {"path", "/api/wms/lumetra/sessions/live/status"}});
  for (const auto* viewer : {first.get(), second.get()}) {
    const bool active = std::any_of(statuses.begin(), statuses.end(), [&](const json& entry) {
      const json body = json::parse(entry.value("body", ""), nullptr, false);
      return body.is_object() && body.value("sessionId", "") == viewer->session_id &&
             body.value("status", "") == "active";
    });
    EXPECT_TRUE(active) << viewer->session_id << "\n" << statuses.dump();
  }

  desk.end(*first);
  desk.end(*second);
  desk.stop_program();
}

}  // namespace
}  // namespace corvane::testing
