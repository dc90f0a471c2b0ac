// The real program against a cloud that answers one request of a kind with a huge `[{},{},…]`: a
// reply that costs some thirty times its length once parsed whole. The kinds a station recording
// in standalone mode sends on its own: a claim on the machine channel and the recorder's status
// row. The program's resident memory, read from /proc, stays within a bound over its level before,
// what it keeps afterwards is small, its log says what was refused, and the next sane reply is
// served. (Writes of the station's own row and the recording tables' reads come only once the
// station is paired; the client tests of the cloud and the recording cloud cover them.)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_cloud.hpp"
#include "tests/support/proc_tree.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/tap_recorder.hpp"
#include "tests/unit/desktop/desktop_session.hpp"

namespace corvane::testing {
namespace {

using nlohmann::json;

constexpr std::string_view kHubRow = "0b6f1e3c-2a4d-4c8e-9f71-5d2a6b8c4e90";
// Parsed whole, 24 MiB of `[{},{},…]` would cost the program some 800 MiB.
constexpr std::size_t kHugeReplyBytes = 24 * 1024 * 1024;
constexpr std::size_t kPeakBoundKib = 256 * 1024;
constexpr std::size_t kKeptBoundKib = 64 * 1024;

std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// One kind of request the cloud answers hugely once.
struct HostileCase {
  const char* name;
  json request;         // method and path of the request, as the cloud's log matches them
  std::string refusal;  // what the program logs of the refused reply
};

class HostileCloudDesktop {
 public:
  HostileCloudDesktop() {
    cloud_.insert_rows(
        "corvanes",
        json{{"id", kHubRow}, {"organization_id", "org-1"}, {"name", "PACK-01-hostile"}, {"binding_state", "active"}});
    cloud_.add_route(json{{"method", "POST"},
                          {"path", "/api/wms/lumetra/sessions/claim"},
                          {"responses", json::array({{{"json", {{"ok", true}, {"sessions", json::array()}}}}})}});
  }

  // The program recording the camera in standalone mode, bound to the cloud's station row.
  void start_program() {
    session_.emplace();
    tap_.emplace(HeldTapPort::take_or_throw("desk-hostile-"));
    const std::filesystem::path config_dir = session_->dir() / "appdata" / "QuilloryHub";
    std::filesystem::create_directories(config_dir);
    write_file(config_dir / "config.toml", recording_station_config({.camera_address = camera_.address(),
                                                                     .camera_id = tap_->camera_id(),
                                                                     .segments_dir = session_->dir() / "recordings",
                                                                     .lan_retrieval_port = free_port(),
                                                                     .cloud_url = cloud_.base_url(),
                                                                     .anon_key = cloud_.anon_key(),
                                                                     .hub_row = std::string(kHubRow)}));
    program_ = session_->start({"--minimized"});
    ASSERT_TRUE(wait_until([&] { return unix_socket_listening(tap_->tap_socket()); }, 240s))
        << "the recorder's tap never listened\n"
        << session_->file("stderr.txt") << log();
  }

  // Waits for a sane request of the kind to be answered, so the program is past its start there.
  void settle(const HostileCase& c) {
    ASSERT_TRUE(answered_after(c.request, 0, 240s)) << c.name << "\n" << requests_seen() << log();
  }

  // The cloud answers the next request of the kind with the huge list. What the program spends on
  // it is measured from the level before: its peak once the kind has been served sanely twice
  // since (so the huge reply was done with, whatever the program made of it), what it keeps once
  // 30 s have passed; only then is its log read for the refusal.
  void expect_bounded(const HostileCase& c) {
    const std::string pid = std::to_string(program_.pid());
    const std::size_t refused_before = occurrences(log(), c.refusal);
    const long since = last_seq();
    const RssMeter meter(pid);
    json fault = c.request;
    fault["times"] = 1;
    fault["empty_object_list_bytes"] = kHugeReplyBytes;
    cloud_.add_fault(fault);

    const std::optional<long> hostile = answered_after(c.request, since, 240s, true);
    ASSERT_TRUE(hostile) << c.name << ": the huge reply was never sent\n" << log();
    const auto hostile_at = std::chrono::steady_clock::now();
    const std::optional<long> sane = answered_after(c.request, *hostile, 240s);
    ASSERT_TRUE(sane) << c.name << ": no later request of the kind\n" << log();
    ASSERT_TRUE(answered_after(c.request, *sane, 240s)) << c.name << "\n" << log();
    const RssCost at_peak = meter.cost();
    // What is kept is read once the program has had its time to give memory back.
    ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() >= hostile_at + 30s; }, 60s));
    const RssCost after = meter.cost();
    std::printf("%s: peak +%zu KiB, kept +%zu KiB\n", c.name, at_peak.peak_over_kib, after.kept_kib);
    EXPECT_LE(at_peak.peak_over_kib, kPeakBoundKib) << c.name << ": peak over the level before";
    EXPECT_LE(after.kept_kib, kKeptBoundKib) << c.name << ": kept 30 s after";

    ASSERT_TRUE(wait_until([&] { return occurrences(log(), c.refusal) > refused_before; }, 60s))
        << c.name << ": no refusal in the log\n"
        << log();
    EXPECT_EQ(occurrences(log(), c.refusal), refused_before + 1) << c.name << ": a sane reply was refused\n" << log();
  }

  void stop_program() { session_->stop_program(program_); }

  std::string log() const { return session_ ? session_->hub_log() : std::string(); }
  const FakeCloud& cloud() const { return cloud_; }

 private:
  // Each request the cloud has seen, once: for a kind that never came.
  std::string requests_seen() const {
    std::set<std::string> seen;
    for (const json& entry : cloud_.log(json{{"kind", "http"}})) {
      seen.insert(entry.value("method", "") + " " + entry.value("path", "") + " " +
                  entry.value("status", json()).dump());
    }
    std::string out = "requests seen:\n";
    for (const std::string& line : seen) out += "  " + line + "\n";
    return out;
  }

  long last_seq() const {
    const json entries = cloud_.log();
    return entries.empty() ? 0 : entries.back().value("seq", 0L);
  }

  // The seq of the first request matching `request` after `since` that the cloud has answered with
  // 2xx: the huge list when `hostile`, else a reply of its own.
  std::optional<long> answered_after(const json& request, long since, std::chrono::milliseconds limit,
                                     bool hostile = false) const {
    json match = request;
    match["kind"] = "http";
    std::optional<long> found;
    wait_until(
        [&] {
          for (const json& entry : cloud_.log(match, since)) {
            const json status = entry.value("status", json());
            if (!status.is_number() || status.get<int>() / 100 != 2) continue;
            if (entry.value("fault", json()).is_null() == hostile) continue;
            found = entry.value("seq", 0L);
            return true;
          }
          return false;
        },
        limit);
    return found;
  }

  FakeRtspCamera camera_{FakeRtspCamera::Numbered{"/cam"}};
  FakeCloud cloud_;
  std::optional<HeldTapPort> tap_;
  std::optional<DesktopSession> session_;
  platform::Child program_;
};

TEST(Desktop, AHugeCloudReplyOfAnyKindCostsTheProgramLittleAndTheNextReplyIsServed) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const HostileCase cases[] = {
      // The live claim.
      {"a machine channel claim",
       {{"method", "POST"}, {"path", "/api/wms/lumetra/sessions/claim"}},
       "机器通道响应读取失败：response body exceeds 1048576 bytes"},
      // The recorder's status row, written every 20 s; refused, its smaller form is sent at once.
      {"a recording table write",
       {{"method", "POST"}, {"path", "/rest/v1/pack_hub_recorder_status"}},
       "读取响应失败：response body exceeds 1048576 bytes"},
  };
  HostileCloudDesktop desk;
  ASSERT_NO_FATAL_FAILURE(desk.start_program());
  for (const HostileCase& c : cases) ASSERT_NO_FATAL_FAILURE(desk.settle(c));
  for (const HostileCase& c : cases) ASSERT_NO_FATAL_FAILURE(desk.expect_bounded(c));
  desk.stop_program();
}

}  // namespace
}  // namespace corvane::testing
