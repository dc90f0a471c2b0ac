// The camera access methods: the source record check, the adapter table and each adapter's input
// arguments, including the ONVIF adapter's use of its resolution cache.
#include "core/vision/ingest/vision_source.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/vision/onvif/resolve_cache.hpp"
#include "tests/fakes/test_clock.hpp"

using namespace corvane::vision;
using corvane::capture::kNoUvcDeviceText;
using corvane::capture::kRtspProtocolWhitelist;
using corvane::capture::RtspCredentials;
using corvane::capture::VisionSourceEntry;

namespace {

using SourceArgs = std::vector<std::string>;

VisionSourceEntry entry(std::string code, std::string source_ref = "",
                        std::optional<std::string> nvr_host = std::nullopt) {
  VisionSourceEntry out;
  out.id = "cam-1";
  out.source_type = "direct_rtsp";
  out.adapter_code = std::move(code);
  out.source_ref = std::move(source_ref);
  out.nvr_host = std::move(nvr_host);
  return out;
}

SourceArgs rtsp_args(const std::string& url) {
  return {"-rtsp_transport", "tcp", "-protocol_whitelist", std::string(kRtspProtocolWhitelist), "-i", url};
}

std::string scheme_refusal(const std::string& scheme) {
  return "摄像头地址只支持 rtsp:// 或 rtsps://，请检查摄像头地址（当前协议：" + scheme + "）";
}

constexpr const char* kUnknownBase =
    "不认识的接入方式「Generic_RTSP」，已支持的接入方式：generic_rtsp、generic_onvif_rtsp、hub_uvc";

}  // namespace

TEST(SourceRecordCheck, RefusesWhatCannotWorkWithItsText) {
  struct Case {
    const char* name;
    VisionSourceEntry source;
    bool dev;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"code trimmed", entry(" generic_rtsp ", "cam:554/x"), false, std::nullopt},
      {"other letter case", entry("Generic_RTSP", "cam:554/x"), false, kUnknownBase},
      {"other letter case, development on", entry("Generic_RTSP", "cam:554/x"), true,
       std::string(kUnknownBase) + "、file_replay"},
      {"replay, development off, no path", entry("file_replay", " "), false, std::string(kFileReplayDevOnlyText)},
      {"replay, development off, a path", entry(" file_replay ", "/srv/a.mp4"), false,
       std::string(kFileReplayDevOnlyText)},
      {"replay, development on, no path", entry("file_replay", "  "), true, std::string(kNoSourceRefText)},
      {"replay, development on, a path", entry("file_replay", "/srv/a.mp4"), true, std::nullopt},
      {"empty code", entry("", "cam:554/x"), false, std::string(kNoAdapterCodeText)},
      {"blank code", entry(" \t", "cam:554/x"), true, std::string(kNoAdapterCodeText)},
      {"rtsp without address", entry("generic_rtsp", " "), false, std::string(kNoSourceRefText)},
      {"onvif with the camera address only", entry("generic_onvif_rtsp", "10.0.0.5"), false, std::nullopt},
      {"onvif with the NVR address only", entry("generic_onvif_rtsp", "", "10.0.0.9"), false, std::nullopt},
      {"onvif with neither", entry("generic_onvif_rtsp", " ", " "), false, std::string(kNoOnvifAddressText)},
      {"onvif with no NVR field at all", entry("generic_onvif_rtsp", ""), false, std::string(kNoOnvifAddressText)},
      {"usb without a device", entry("hub_uvc", "  "), false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(adapter_for_code(c.source, c.dev), c.refusal) << c.name;
  }
}

TEST(SourceAdapterTable, MakesEachCodeWithItsCapabilities) {
  struct Case {
    const char* code;
    bool dev;
    const char* made;  // the adapter's code; nullptr: no adapter
    SourceCapabilities capabilities;
  };
  const std::vector<Case> cases = {
      {"generic_rtsp", false, "generic_rtsp", {true, true, false}},
      {" generic_onvif_rtsp\t", false, "generic_onvif_rtsp", {true, true, true}},
      {"hub_uvc", false, "hub_uvc", {false, true, false}},
      {"file_replay", true, "file_replay", {false, true, false}},
      {"file_replay", false, nullptr, {}},
      {"GENERIC_RTSP", true, nullptr, {}},
      {"", true, nullptr, {}},
      {"rtsp", true, nullptr, {}},
  };
  for (const Case& c : cases) {
    const auto adapter = source_adapter_for(c.code, c.dev);
    ASSERT_EQ(adapter != nullptr, c.made != nullptr) << c.code;
    if (!adapter) continue;
    EXPECT_EQ(adapter->code(), c.made);
    EXPECT_EQ(adapter->capabilities(), c.capabilities) << c.code;
  }
}

TEST(SourceAdapterResolve, RtspAddressesGetTheSchemeRuleAndEncodedCredentials) {
  const auto adapter = source_adapter_for("generic_rtsp", false);
  ASSERT_TRUE(adapter);
  struct Case {
    const char* address;
    corvane::Result<SourceArgs> expected;
  };
  const std::vector<Case> cases = {
      {"cam:554/x", rtsp_args("rtsp://cam:554/x")},
      {" RTSPS://h/x ", rtsp_args("RTSPS://h/x")},
      {"http://cam/x", std::unexpected(corvane::Error{scheme_refusal("http")})},
      {"file:///etc/passwd", std::unexpected(corvane::Error{scheme_refusal("file")})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(adapter->resolve(entry("generic_rtsp", c.address), true), c.expected) << c.address;
  }

  // Credentials stored apart go into the address percent-encoded; each role takes its own address.
  VisionSourceEntry source = entry("generic_rtsp", "h/base");
  source.credentials = RtspCredentials{"ad min", "p@ss:w/rd"};
  source.stream_main = "h/main";
  EXPECT_EQ(adapter->resolve(source, true), rtsp_args("rtsp://ad%20min:p%40ss%3Aw%2Frd@h/main"));
  EXPECT_EQ(adapter->resolve(source, false), rtsp_args("rtsp://ad%20min:p%40ss%3Aw%2Frd@h/base"));
}

TEST(SourceAdapterResolve, UsbAndReplayGiveOneInputForBothStreams) {
  struct Case {
    const char* code;
    const char* source_ref;
    corvane::Result<SourceArgs> expected;
  };
  const std::vector<Case> cases = {
      {"hub_uvc", " /dev/video3 ", SourceArgs{"-f", "v4l2", "-video_size", "1280x720", "-i", "/dev/video3"}},
      {"hub_uvc", " ", std::unexpected(corvane::Error{std::string(kNoUvcDeviceText)})},
      {"file_replay", " /srv/clip 1.mp4 ",
       SourceArgs{"-re", "-stream_loop", "-1", "-protocol_whitelist", "file", "-i", "/srv/clip 1.mp4"}},
      {"file_replay", "", std::unexpected(corvane::Error{std::string(kNoReplayFileText)})},
  };
  for (const Case& c : cases) {
    const auto adapter = source_adapter_for(c.code, true);
    ASSERT_TRUE(adapter) << c.code;
    VisionSourceEntry source = entry(c.code, c.source_ref);
    source.stream_sub = "rtsp://h/sub";  // not theirs to use
    EXPECT_EQ(adapter->resolve(source, true), c.expected) << c.code << " " << c.source_ref;
    EXPECT_EQ(adapter->resolve(source, false), c.expected) << c.code << " " << c.source_ref;
  }
}

TEST(SourceAdapterResolve, OnvifUsesItsCacheWhateverTheAgeAndFallsBackOnABlankEntry) {
  auto clock = std::make_shared<corvane::TestClock>();
  auto cache = std::make_shared<OnvifResolutionCache>(clock);
  const OnvifRtspAdapter adapter(cache);
  VisionSourceEntry source = entry("generic_onvif_rtsp", "10.0.0.5/configured", "10.0.0.9");
  source.credentials = RtspCredentials{"admin", "s3cret!"};

  // Nothing cached: the configured address.
  EXPECT_EQ(adapter.resolve(source, true), rtsp_args("rtsp://admin:s3cret%21@10.0.0.5/configured"));

  store_resolved_stream(*cache, "cam-1", StreamRole::kMain, "rtsp://10.0.0.5:554/Streaming/101", "H264", 1920, 1080);
  store_resolved_stream(*cache, "cam-1", StreamRole::kSub, "  ", "H264", 640, 360);
  clock->advance(std::chrono::hours{24});
  ASSERT_FALSE(lookup_fresh_resolved_stream(*cache, "cam-1", StreamRole::kMain));  // a day old
  EXPECT_EQ(adapter.resolve(source, true), rtsp_args("rtsp://admin:s3cret%21@10.0.0.5:554/Streaming/101"));
  EXPECT_EQ(adapter.resolve(source, false), rtsp_args("rtsp://admin:s3cret%21@10.0.0.5/configured"));

  // Another camera's entries are not this one's.
  source.id = "cam-2";
  EXPECT_EQ(adapter.resolve(source, true), rtsp_args("rtsp://admin:s3cret%21@10.0.0.5/configured"));

  // A cached address must pass the same scheme rule as a configured one.
  store_resolved_stream(*cache, "cam-2", StreamRole::kMain, "http://10.0.0.5/snapshot", "JPEG", 1, 1);
  const auto refused = adapter.resolve(source, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), corvane::Error{scheme_refusal("http")});
}

TEST(SourceAdapterResolve, TableOnvifAdaptersEachHaveAMemoryOnlyCache) {
  const auto first = std::dynamic_pointer_cast<OnvifRtspAdapter>(source_adapter_for("generic_onvif_rtsp", false));
  const auto second = std::dynamic_pointer_cast<OnvifRtspAdapter>(source_adapter_for("generic_onvif_rtsp", false));
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->cache().file());
  store_resolved_stream(first->cache(), "cam-1", StreamRole::kMain, "rtsp://cached/main", "H264", 1, 1);
  const VisionSourceEntry source = entry("generic_onvif_rtsp", "configured/main");
  EXPECT_EQ(first->resolve(source, true), rtsp_args("rtsp://cached/main"));
  EXPECT_EQ(second->resolve(source, true), rtsp_args("rtsp://configured/main"));
}
