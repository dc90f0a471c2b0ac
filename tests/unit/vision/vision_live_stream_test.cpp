#include "core/vision/ingest/vision_live_stream.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/vision/ingest/vision_ingest.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/onvif_device.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/vision/onvif_test_run.hpp"

namespace {

using corvane::TestClock;
using corvane::capture::RtspCredentials;
using corvane::testing::FakeOnvifDevice;
using corvane::testing::LogCapture;
using corvane::testing::run_onvif;
using corvane::vision::NvrLiveStream;
using corvane::vision::NvrResolveFailure;
using corvane::vision::OnvifError;
using corvane::vision::OnvifResolutionCache;
using corvane::vision::OnvifRtspAdapter;
using corvane::vision::ResolvedStream;
using corvane::vision::RingSettings;
using corvane::vision::StreamRole;
using corvane::vision::VisionCameraRow;
using corvane::vision::VisionRingState;
using Kind = corvane::vision::NvrResolveKind;
using LiveResult = std::expected<NvrLiveStream, NvrResolveFailure>;

VisionCameraRow row(std::string id, std::string adapter_code) {
  VisionCameraRow r;
  r.id = std::move(id);
  r.adapter_code = std::move(adapter_code);
  return r;
}

class LiveStreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<OnvifResolutionCache> cache_ = std::make_shared<OnvifResolutionCache>(clock_);
  std::shared_ptr<VisionRingState> state_ =
      std::make_shared<VisionRingState>(RingSettings{}, true, false, std::make_shared<OnvifRtspAdapter>(cache_));

  void publish(std::vector<VisionCameraRow> rows,
               std::vector<std::pair<std::string, RtspCredentials>> credentials = {}) {
    state_->with_registry([&](corvane::vision::IngestRegistry& registry) {
      registry.rows = std::move(rows);
      registry.credentials.clear();
      for (auto& [id, login] : credentials) registry.credentials[id] = login;
    });
  }

  LiveResult resolve(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    corvane::vision::OnvifRequestOptions options;
    options.total_timeout = timeout;
    return run_onvif(corvane::vision::resolve_nvr_live_stream(id, *state_, options));
  }

  void store(StreamRole role, const std::string& uri, const std::string& codec) {
    corvane::vision::store_resolved_stream(*cache_, "cam-1", role, uri, codec, 640, 360);
  }
};

void expect_failure(const LiveResult& result, Kind kind, const std::string& message, const std::string& what) {
  ASSERT_FALSE(result) << what << ": " << result->url;
  EXPECT_EQ(result.error().kind, kind) << what;
  EXPECT_EQ(result.error().message, message) << what;
}

TEST_F(LiveStreamTest, OnlyAnExactUsableRowIsFound) {
  VisionCameraRow disabled = row("cam-off", "generic_rtsp");
  disabled.source_ref = "rtsp://h/off";
  disabled.status = "disabled";
  VisionCameraRow refused = row("cam-refused", "generic_rtsp");
  refused.source_ref = "rtsp://h/x";
  refused.credential_refusal = std::string(corvane::vision::kCredentialRefusalText);
  VisionCameraRow plain = row("cam-1", "generic_rtsp");
  plain.source_ref = "rtsp://h/a";
  publish({disabled, refused, plain});

  const std::string not_here = "这台相机没有在本机登记（云端行未同步到本机）";
  const std::string off = "这台相机在本机已停用或被云端地址防线拒绝";
  const struct {
    std::string id;
    std::string message;
  } cases[] = {{" cam-1", not_here}, {"cam-1 ", not_here}, {"CAM-1", not_here},
               {"cam-2", not_here},  {"cam-off", off},     {"cam-refused", off}};
  for (const auto& c : cases) expect_failure(resolve(c.id), Kind::kNotRegisteredLocally, c.message, c.id);
  ASSERT_TRUE(resolve("cam-1"));
}

TEST_F(LiveStreamTest, AccessMethodsWithoutLiveResolutionAreRefusedByCode) {
  publish({row("cam-uvc", "hub_uvc"), row("cam-file", " file_replay "), row("cam-x", "something")});
  expect_failure(resolve("cam-uvc"), Kind::kChannelUnmatched, "接入方式「hub_uvc」不支持 NVR 直播解析", "uvc");
  expect_failure(resolve("cam-file"), Kind::kChannelUnmatched, "接入方式「file_replay」不支持 NVR 直播解析", "file");
  expect_failure(resolve("cam-x"), Kind::kChannelUnmatched, "接入方式「something」不支持 NVR 直播解析", "other");
  // A blank access method is the ONVIF one: it asks for credentials rather than being refused.
  publish({row("cam-blank", "  ")});
  expect_failure(resolve("cam-blank"), Kind::kCredentialMissing,
                 "本机保险库里没有这台相机的凭证，请先在本地补录 NVR 凭证", "blank code");
}

TEST_F(LiveStreamTest, ManuallyRegisteredAddresses) {
  struct Case {
    const char* what;
    std::optional<std::string> source_ref, stream_sub, stream_main;
    std::optional<RtspCredentials> login;
    std::optional<std::string> url;  // none: the failure below
    StreamRole role = StreamRole::kMain;
    std::string failure;
  };
  const std::string blank = "这台相机的手填流地址为空，无法拉流";
  const std::string scheme = "这台相机的流地址不是 rtsp:// 或 rtsps://，无法用于直播";
  const std::vector<Case> cases = {
      {"source_ref only, no login",
       " rtsp://10.0.0.5/live ",
       {},
       {},
       {},
       "rtsp://10.0.0.5/live",
       StreamRole::kMain,
       ""},
      {"sub wins", "rtsp://h/ref", " rtsp://h/sub ", "rtsp://h/main", {}, "rtsp://h/sub", StreamRole::kSub, ""},
      {"main before source_ref", "rtsp://h/ref", "  ", "rtsp://h/main", {}, "rtsp://h/main", StreamRole::kMain, ""},
      {"no scheme gets rtsp", "10.0.0.5:554/x", {}, {}, {}, "rtsp://10.0.0.5:554/x", StreamRole::kMain, ""},
      {"login percent-encoded",
       {},
       "RTSPS://h/sub",
       {},
       RtspCredentials{"ad min", "p@ss:/w"},
       "RTSPS://ad%20min:p%40ss%3A%2Fw@h/sub",
       StreamRole::kSub,
       ""},
      {"all blank", " ", {}, {}, {}, {}, StreamRole::kMain, blank},
      {"nothing at all", {}, {}, {}, {}, {}, StreamRole::kMain, blank},
      {"http refused", "http://h/x", {}, {}, {}, {}, StreamRole::kMain, scheme},
      {"file refused", {}, "file:///etc/passwd", {}, {}, {}, StreamRole::kMain, scheme},
  };
  for (const Case& c : cases) {
    VisionCameraRow r = row("cam-1", "generic_rtsp");
    r.source_ref = c.source_ref;
    r.stream_sub = c.stream_sub;
    r.stream_main = c.stream_main;
    std::vector<std::pair<std::string, RtspCredentials>> logins;
    if (c.login) logins.emplace_back("cam-1", *c.login);
    publish({r}, logins);
    const LiveResult result = resolve("cam-1");
    if (!c.url) {
      expect_failure(result, Kind::kChannelUnmatched, c.failure, c.what);
      continue;
    }
    ASSERT_TRUE(result) << c.what << ": " << result.error().message;
    EXPECT_EQ(*result, (NvrLiveStream{*c.url, std::nullopt, c.role, false})) << c.what;
  }
  EXPECT_TRUE(cache_->snapshot().empty());
}

TEST_F(LiveStreamTest, OnvifNeedsAUserNameOrAPasswordBeforeTheCacheIsRead) {
  VisionCameraRow r = row("cam-1", "generic_onvif_rtsp");
  r.nvr_host = "http://127.0.0.1:9";
  store(StreamRole::kMain, "rtsp://127.0.0.1/main", "H264");
  store(StreamRole::kSub, "rtsp://127.0.0.1/sub", "H264");
  const std::string missing = "本机保险库里没有这台相机的凭证，请先在本地补录 NVR 凭证";

  publish({r});
  expect_failure(resolve("cam-1"), Kind::kCredentialMissing, missing, "no login");
  publish({r}, {{"cam-1", RtspCredentials{"", ""}}});
  expect_failure(resolve("cam-1"), Kind::kCredentialMissing, missing, "both empty");

  publish({r}, {{"cam-1", RtspCredentials{"viewer", ""}}});
  const LiveResult user_only = resolve("cam-1");
  ASSERT_TRUE(user_only) << user_only.error().message;
  EXPECT_EQ(*user_only, (NvrLiveStream{"rtsp://viewer:@127.0.0.1/sub", "H264", StreamRole::kSub, true}));
}

TEST(LivePick, SubUnlessItIsH265) {
  const auto with_codec = [](const char* uri, const char* codec) {
    ResolvedStream s;
    s.uri = uri;
    s.codec = codec;
    return s;
  };
  const struct {
    const char* main;
    const char* sub;
    std::optional<StreamRole> role;  // none: kind 6
  } cases[] = {
      {"H264", "H265", StreamRole::kMain}, {"H264", "H264", StreamRole::kSub},
      {"H264", "hevc", StreamRole::kMain}, {"H264", " h.265 ", StreamRole::kSub},  // not one of the two spellings
      {"H265", "HEVC", std::nullopt},      {"", "", StreamRole::kSub},
      {"H265", "", StreamRole::kSub},      {"", " x-H265-y ", StreamRole::kMain},
  };
  for (const auto& c : cases) {
    const auto main = with_codec("rtsp://m", c.main);
    const auto sub = with_codec("rtsp://s", c.sub);
    const auto picked = corvane::vision::pick_live_stream(main, sub);
    const std::string what = std::string(c.main) + "/" + c.sub;
    if (!c.role) {
      ASSERT_FALSE(picked) << what;
      EXPECT_EQ(picked.error(), (NvrResolveFailure{Kind::kH265TranscodeUnavailable,
                                                   "这台相机只有 H.265 码流，本机暂无可用的转码通道，直播不可用"}));
      continue;
    }
    ASSERT_TRUE(picked) << what;
    EXPECT_EQ(picked->role, *c.role) << what;
    EXPECT_EQ(picked->stream, *c.role == StreamRole::kMain ? main : sub) << what;
  }
  EXPECT_EQ(static_cast<int>(Kind::kH265TranscodeUnavailable), 6);
}

nlohmann::json profile(const std::string& token, int w, const char* encoding, const char* source, const char* uri) {
  return {{"token", token},         {"name", token}, {"encoding", encoding}, {"width", w}, {"height", w * 9 / 16},
          {"source_token", source}, {"uri", uri}};
}

constexpr const char* kPassword = "pa ss/wörd";

class LiveStreamOnvifTest : public LiveStreamTest {
 protected:
  FakeOnvifDevice device_;

  void SetUp() override {
    device_.control({{"accounts", {{{"user", "admin"}, {"password", kPassword}}}},
                     {"profiles",
                      {profile("p_main", 1920, "H264", "VS1", "rtsp://127.0.0.1:554/main"),
                       profile("p_sub", 640, "H264", "VS1", "rtsp://127.0.0.1:554/sub"),
                       profile("p_two", 1280, "H264", "VS2", "rtsp://127.0.0.1:554/two")}}});
    register_camera(device_.base());
  }

  void register_camera(const std::string& host, std::optional<std::int32_t> channel = std::nullopt,
                       const std::string& password = kPassword) {
    VisionCameraRow r = row("cam-1", " generic_onvif_rtsp ");
    r.nvr_host = host;
    r.channel_no = channel;
    publish({r}, {{"cam-1", RtspCredentials{"admin", password}}});
  }

  std::vector<std::string> operations() {
    std::vector<std::string> out;
    for (const auto& entry : device_.log()) out.push_back(entry["operation"].get<std::string>());
    return out;
  }
};

TEST_F(LiveStreamOnvifTest, AFreshPairAnswersWithoutAskingTheDevice) {
  store(StreamRole::kMain, "rtsp://127.0.0.1/cached/main", "H264");
  store(StreamRole::kSub, "rtsp://127.0.0.1/cached/sub", "H265");
  clock_->advance(std::chrono::seconds(599));
  const LiveResult result = resolve("cam-1");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result,
            (NvrLiveStream{"rtsp://admin:pa%20ss%2Fw%C3%B6rd@127.0.0.1/cached/main", "H264", StreamRole::kMain, true}));
  EXPECT_TRUE(operations().empty());
}

TEST_F(LiveStreamOnvifTest, AStaleEntryMakesTheWholeEnumerationRun) {
  store(StreamRole::kSub, "rtsp://cached/sub", "H264");
  clock_->advance(std::chrono::seconds(601));
  store(StreamRole::kMain, "rtsp://cached/main", "H264");
  const LiveResult result = resolve("cam-1");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result,
            (NvrLiveStream{"rtsp://admin:pa%20ss%2Fw%C3%B6rd@127.0.0.1:554/sub", "H264", StreamRole::kSub, false}));
  EXPECT_EQ(operations(), (std::vector<std::string>{"GetProfiles", "GetStreamUri", "GetStreamUri", "GetStreamUri"}));
  // The enumeration refilled both entries: the next call is answered from the cache.
  const LiveResult again = resolve("cam-1");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->cache_hit);
  EXPECT_EQ(operations().size(), 4u);
}

TEST_F(LiveStreamOnvifTest, TheRegisteredChannelAndItsCodecsDecide) {
  device_.control({{"profiles",
                    {profile("a_main", 1920, "H265", "VS1", "rtsp://127.0.0.1:554/a_main"),
                     profile("a_sub", 640, "H265", "VS1", "rtsp://127.0.0.1:554/a_sub"),
                     profile("b_main", 1920, "H264", "VS2", "rtsp://127.0.0.1:554/b_main"),
                     profile("b_sub", 640, "HEVC", "VS2", "rtsp://127.0.0.1:554/b_sub")}}});
  register_camera(device_.base(), 1);
  const LiveResult second = resolve("cam-1");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->role, StreamRole::kMain);
  EXPECT_EQ(second->url, "rtsp://admin:pa%20ss%2Fw%C3%B6rd@127.0.0.1:554/b_main");
  EXPECT_EQ(second->codec, "H264");

  // Channel 0 only has H.265; the entries of channel 1 have to go stale first.
  clock_->advance(std::chrono::seconds(601));
  register_camera(device_.base(), 0);
  expect_failure(resolve("cam-1"), Kind::kH265TranscodeUnavailable,
                 "这台相机只有 H.265 码流，本机暂无可用的转码通道，直播不可用", "both H.265");
}

TEST_F(LiveStreamOnvifTest, EnumerationFailuresMapToTheirKinds) {
  register_camera(device_.base(), std::nullopt, "wrong");
  expect_failure(resolve("cam-1"), Kind::kCredentialMissing, OnvifError::auth_rejected().display(), "login refused");

  register_camera(device_.base(), 5);
  expect_failure(resolve("cam-1"), Kind::kChannelUnmatched,
                 "登记的是第 5 通道，但设备只枚举到 2 个通道（编号 0 到 1），通道号超出范围——请核对登记的通道号",
                 "channel refused");

  register_camera(fmt::format("http://127.0.0.1:{}", corvane::testing::free_port()));
  expect_failure(resolve("cam-1"), Kind::kEnumTimeout, OnvifError::unreachable().display(), "device down");

  device_.control({{"modes", {{"GetProfiles", {{"mode", "status"}, {"status", 500}, {"body", "busy"}}}}}});
  register_camera(device_.base());
  expect_failure(resolve("cam-1"), Kind::kEnumTimeout, OnvifError::http_status(500).display(), "status 500");

  VisionCameraRow nowhere = row("cam-1", "generic_onvif_rtsp");
  publish({nowhere}, {{"cam-1", RtspCredentials{"admin", kPassword}}});
  expect_failure(resolve("cam-1"), Kind::kChannelUnmatched,
                 "这台摄像头没有可用的 ONVIF 地址（未填 NVR 地址/摄像头地址）", "no base");
  EXPECT_TRUE(cache_->snapshot().empty());
}

TEST_F(LiveStreamOnvifTest, EveryAddressRequestFailingLeavesOneWarningPerProfile) {
  device_.control({{"modes", {{"GetStreamUri", {{"mode", "status"}, {"status", 500}, {"body", "busy"}}}}}});
  const LogCapture logs = LogCapture::of_target("corvane_core::vision::onvif");
  expect_failure(resolve("cam-1"), Kind::kChannelUnmatched,
                 "ONVIF 设备没有返回任何通道，请检查设备是否在线、ONVIF 是否已开启", "no stream address");
  EXPECT_EQ(logs.messages("WARN").size(), 3u);
}

TEST_F(LiveStreamOnvifTest, ADeviceAddressOfAnotherSchemeIsRefused) {
  device_.control({{"profiles",
                    {profile("p_main", 1920, "H264", "VS1", "http://127.0.0.1/main"),
                     profile("p_sub", 640, "H264", "VS1", "http://127.0.0.1/sub")}}});
  expect_failure(resolve("cam-1"), Kind::kChannelUnmatched, "这台相机的流地址不是 rtsp:// 或 rtsps://，无法用于直播",
                 "http");
}

TEST_F(LiveStreamOnvifTest, AStreamTheDeviceNamesOnAnotherHostGetsNoLogin) {
  device_.control({{"profiles",
                    {profile("p_main", 1920, "H264", "VS1", "rtsp://127.0.0.1:554/main"),
                     profile("p_sub", 640, "H264", "VS1", "rtsp://other-host:554/sub")}}});
  const LogCapture logs = LogCapture::of_target("corvane_core::vision::onvif");
  const LiveResult result = resolve("cam-1");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (NvrLiveStream{"rtsp://other-host:554/sub", "H264", StreamRole::kSub, false}));
  ASSERT_EQ(logs.messages("WARN").size(), 1u);
  EXPECT_NE(logs.messages("WARN")[0].find("ONVIF_URI_FOREIGN_HOST"), std::string::npos);

  // The same from the cache, as an older station saved it: the host decides at every use.
  const LiveResult cached = resolve("cam-1");
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->cache_hit);
  EXPECT_EQ(cached->url, "rtsp://other-host:554/sub");

  // The device's own host in another spelling keeps the login.
  clock_->advance(std::chrono::seconds(601));
  device_.control({{"profiles",
                    {profile("p_main", 1920, "H264", "VS1", "rtsp://127.0.0.1:554/main"),
                     profile("p_sub", 640, "H264", "VS1", "RTSP://127.0.0.1:8554/sub")}}});
  const LiveResult own = resolve("cam-1");
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->url, "RTSP://admin:pa%20ss%2Fw%C3%B6rd@127.0.0.1:8554/sub");
}

TEST_F(LiveStreamOnvifTest, NoLogLineOrOutputHoldsTheCredentials) {
  const LogCapture logs(std::string("trace"), LogCapture::Streams::capture);
  // One profile fails, so that the enumeration writes a line of its own.
  device_.control({{"modes", {{"GetStreamUri:p_two", {{"mode", "status"}, {"status", 500}, {"body", "busy"}}}}}});
  const LiveResult result = resolve("cam-1");
  const LiveResult second = resolve("cam-1");  // cache hit
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->cache_hit);
  EXPECT_FALSE(logs.messages("WARN").empty());
  EXPECT_NE(result->url.find("pa%20ss%2Fw%C3%B6rd"), std::string::npos);
  for (const std::string& secret : {std::string(kPassword), std::string("pa%20ss%2Fw%C3%B6rd"), result->url}) {
    EXPECT_FALSE(logs.contains(secret)) << secret;
    EXPECT_EQ(logs.output().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
