#include "core/vision/onvif/onvif_media.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/capture/capture_backend.hpp"
#include "core/vision/ingest/vision_source.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/onvif_device.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/vision/onvif_test_run.hpp"

namespace {

using corvane::capture::VisionSourceEntry;
using corvane::testing::FakeOnvifDevice;
using corvane::testing::run_onvif;
using corvane::vision::OnvifChannel;
using corvane::vision::OnvifError;
using corvane::vision::OnvifProfile;
using corvane::vision::ProfileStream;
using corvane::vision::StreamRole;
using FailKind = corvane::vision::SourceStreamsError::Kind;

ProfileStream stream(std::string token, std::uint32_t w, std::uint32_t h, std::string source, std::string name = "") {
  ProfileStream s;
  s.profile = OnvifProfile{token, std::move(name), "H264", w, h, std::move(source)};
  s.uri = "rtsp://cam/" + token;
  return s;
}

TEST(OnvifBase, BaseAddressCases) {
  struct Case {
    const char* name;
    std::optional<std::string> nvr_host;
    std::string source_ref;
    std::optional<std::string> base;
  };
  const Case cases[] = {
      {"bare nvr ip with a slash", "192.168.1.64/", "rtsp://ignored/x", "http://192.168.1.64"},
      {"https nvr keeps scheme and port", " https://nvr.local:8443/// ", "", "https://nvr.local:8443"},
      {"blank nvr falls back to the camera", "  ", "rtsp://admin:p%40ss@10.0.0.5:554/Streaming/101",
       "http://10.0.0.5:554"},
      {"rtsp with credentials and port", std::nullopt, "rtsp://user:pw@cam.lan:554/live", "http://cam.lan:554"},
      {"bare host name", std::nullopt, " cam-7 ", "http://cam-7"},
      {"host with a path", std::nullopt, "10.1.1.1/onvif", "http://10.1.1.1"},
      {"two schemes", std::nullopt, "rtsp://h1:554://h2/x", "http://h1:554"},
      {"nothing", std::nullopt, "  ", std::nullopt},
      {"only a scheme", std::nullopt, "rtsp:///path", std::nullopt},
      {"only userinfo", std::nullopt, "rtsp://u:p@/x", std::nullopt},
  };
  for (const auto& c : cases) {
    VisionSourceEntry entry;
    entry.nvr_host = c.nvr_host;
    entry.source_ref = c.source_ref;
    EXPECT_EQ(corvane::vision::onvif_base_url(entry), c.base) << c.name;
  }
  EXPECT_EQ(corvane::vision::normalize_onvif_base(" h:80/ "), "http://h:80");
}

TEST(OnvifChannels, TwoProfilesOnOneSourceAndOneOnAnotherMakeTwoChannels) {
  const std::vector<ProfileStream> list = {stream("sub", 640, 360, "VS1", "  "),
                                           stream("main", 1920, 1080, "VS1", "Main"),
                                           stream("other", 1280, 720, " VS2 ", "Cam2")};
  const auto groups = corvane::vision::group_by_source_token(list);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].size(), 2u);

  const auto channels = corvane::vision::build_onvif_channels(list);
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0], (OnvifChannel{"Main", "rtsp://cam/main", "H264", 1920, 1080, "rtsp://cam/sub", "H264", 640,
                                       360, 0, false}));
  EXPECT_EQ(channels[1], (OnvifChannel{"Cam2", "rtsp://cam/other", "H264", 1280, 720, "rtsp://cam/other", "H264", 1280,
                                       720, 1, false}));
}

TEST(OnvifChannels, IndexInferredFollowsTheTokenNumbers) {
  struct Case {
    const char* first;
    const char* second;
    bool inferred_first;
    bool inferred_second;
  };
  const Case cases[] = {
      {"VideoSource_1", "VideoSource_2", false, false},  // 1-based run
      {"src0", "src1", false, false},                    // 0-based run
      {"src0", "src2", true, true},                      // both kinds of evidence
      {"src1", "src5", false, true},                     // 1-based evidence only
      {"src0", "src7", false, true},                     // 0-based evidence only
      {"main", "aux", false, false},                     // no numbers at all
      {"src3", "src9", true, true},                      // numbers, no evidence
      {"src1", "aux", false, true},                      // not every group numbered
      {"src99999999999999999999", "src1", true, false},  // too big is no number; 0-based evidence
  };
  for (const auto& c : cases) {
    const auto channels =
        corvane::vision::build_onvif_channels({stream("a", 10, 10, c.first), stream("b", 10, 10, c.second)});
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].channel_index, 0);
    EXPECT_EQ(channels[1].channel_index, 1);
    EXPECT_EQ(channels[0].index_inferred, c.inferred_first) << c.first << "," << c.second;
    EXPECT_EQ(channels[1].index_inferred, c.inferred_second) << c.first << "," << c.second;
  }
}

TEST(OnvifChannels, ChannelNameFallsBackToTheFirstNonBlankName) {
  const auto channels = corvane::vision::build_onvif_channels(
      {stream("s", 10, 10, "A", " "), stream("m", 20, 20, "A", ""), stream("t", 5, 5, "A", " Third ")});
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].name, " Third ");
}

TEST(OnvifSelect, ChannelSelectionCases) {
  const std::vector<ProfileStream> untokened = {stream("m", 1920, 1080, ""), stream("s", 640, 360, " ")};
  const std::vector<ProfileStream> one_source = {stream("m", 1920, 1080, "VS1"), stream("s", 640, 360, "VS1")};
  const std::vector<ProfileStream> two_sources = {stream("m", 1920, 1080, "VS1"), stream("s", 640, 360, "VS1"),
                                                  stream("x", 1280, 720, "VS2")};
  const std::vector<ProfileStream> mixed = {stream("m", 1920, 1080, "VS1"), stream("s", 640, 360, "")};
  struct Case {
    const char* name;
    const std::vector<ProfileStream>& list;
    std::optional<std::int32_t> channel;
    const char* main;  // token, or nullptr for a refusal
    const char* sub_or_text;
  };
  const std::vector<ProfileStream> none;
  const Case cases[] = {
      {"absent, no tokens", untokened, std::nullopt, "m", "s"},
      {"0, no tokens", untokened, 0, "m", "s"},
      {"1, second source", two_sources, 1, "x", "x"},
      {"1 with a profile lacking its token", mixed, 1, nullptr,
       "设备枚举结果缺少视频源标识（SourceToken），无法确认各通道的对应关系，已拒绝猜选流——请核对登记的通道号，或换用手工登记流地址的方式"},
      {"2 on one source", one_source, 2, nullptr,
       "登记的是第 2 通道，但设备只枚举到 1 个视频源，无法确认它就是第 2 通道，已拒绝使用其它通道的画面——请核对登记的通道号"},
      {"2 on two sources", two_sources, 2, nullptr,
       "登记的是第 2 通道，但设备只枚举到 2 个通道（编号 0 到 1），通道号超出范围——请核对登记的通道号"},
      {"negative", two_sources, -3, nullptr, "登记的通道号 -3 不对：通道号不能是负数，请改成 0 或正整数后重新登记"},
      {"empty list", none, 0, nullptr, "ONVIF 设备没有返回任何通道，请检查设备是否在线、ONVIF 是否已开启"},
  };
  for (const auto& c : cases) {
    const auto got = corvane::vision::select_channel_streams(c.list, c.channel);
    if (c.main) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->main.profile.token, c.main) << c.name;
      EXPECT_EQ(got->sub.profile.token, c.sub_or_text) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.sub_or_text) << c.name;
    }
  }
}

TEST(OnvifSelect, EqualAreasPickTheEarlierProfileAndAreasDoNotOverflow) {
  const auto equal =
      corvane::vision::select_channel_streams({stream("first", 1280, 720, "A"), stream("second", 720, 1280, "A")}, 0);
  ASSERT_TRUE(equal);
  EXPECT_EQ(equal->main.profile.token, "first");
  EXPECT_EQ(equal->sub.profile.token, "first");
  // 65536 x 65536 wraps to 0 in 32 bits.
  const auto big = corvane::vision::select_channel_streams(
      {stream("small", 2, 2, "A"), stream("huge", 65536, 65536, "A")}, std::nullopt);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->main.profile.token, "huge");
  EXPECT_EQ(big->sub.profile.token, "small");
}

nlohmann::json profile(const std::string& token, int w, int h, const char* source, nlohmann::json uri,
                       const std::string& name = "") {
  return {{"token", token}, {"name", name}, {"encoding", "H264"},
          {"width", w},     {"height", h},  {"source_token", source ? nlohmann::json(source) : nlohmann::json(nullptr)},
          {"uri", uri}};
}

class OnvifMediaAgainstDevice : public ::testing::Test {
 protected:
  FakeOnvifDevice device;
  corvane::testing::TempDir dir;

  VisionSourceEntry camera(std::optional<std::int32_t> channel = std::nullopt) {
    VisionSourceEntry entry;
    entry.id = "cam-1";
    entry.adapter_code = "generic_onvif_rtsp";
    entry.nvr_host = device.base() + "/";
    entry.credentials = corvane::capture::RtspCredentials{"admin", "s3cret&"};
    entry.channel_no = channel;
    return entry;
  }

  void two_channel_device() {
    device.control({{"accounts", {{{"user", "admin"}, {"password", "s3cret&"}}}},
                    {"profiles",
                     {profile("p_main", 1920, 1080, "VS1", "rtsp://admin:s3cret&@127.0.0.1:554/main?a=1&b=2", "Main"),
                      profile("p_sub", 640, 360, "VS1", "rtsp://127.0.0.1:554/sub"),
                      profile("p_two", 1280, 720, "VS2", "rtsp://u@127.0.0.1:554/two")}}});
  }

  std::shared_ptr<corvane::vision::OnvifResolutionCache> cache() {
    return corvane::vision::load_onvif_cache(dir.path());
  }
};

TEST_F(OnvifMediaAgainstDevice, SourceStreamsAreStoredWithoutCredentials) {
  two_channel_device();
  auto store = cache();
  const auto result = run_onvif(corvane::vision::resolve_source_streams(camera(0), store));
  ASSERT_TRUE(result) << result.error().error.display();
  EXPECT_EQ(result->stream_count, 3u);
  EXPECT_EQ(result->streams.main.profile.token, "p_main");
  EXPECT_EQ(result->streams.sub.profile.token, "p_sub");
  // Entity references of the Uri text are decoded; user information is dropped.
  EXPECT_EQ(result->streams.main.uri, "rtsp://127.0.0.1:554/main?a=1&b=2");

  const std::string file = corvane::testing::read_file(dir / "vision-resolved-cache.json");
  const auto saved = nlohmann::json::parse(file);
  EXPECT_EQ(saved["cam-1|main"]["uri"], "rtsp://127.0.0.1:554/main?a=1&b=2");
  EXPECT_EQ(saved["cam-1|main"]["width"], 1920);
  EXPECT_EQ(saved["cam-1|main"]["codec"], "H264");
  EXPECT_EQ(saved["cam-1|sub"]["uri"], "rtsp://127.0.0.1:554/sub");
  EXPECT_EQ(saved["cam-1|sub"]["height"], 360);
  EXPECT_EQ(file.find("s3cret"), std::string::npos);
  EXPECT_EQ(file.find("admin"), std::string::npos);

  // One GetProfiles and one GetStreamUri per profile, each with a header that verified.
  const auto log = device.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["operation"], "GetProfiles");
  for (const auto& entry : log) {
    EXPECT_TRUE(entry["ok"].get<bool>()) << entry.dump();
    EXPECT_TRUE(entry["header"].get<bool>());
  }
  EXPECT_EQ(log[3]["token"], "p_two");

  // Channel 1 is the second source.
  const auto second = run_onvif(corvane::vision::resolve_source_streams(camera(1), store));
  ASSERT_TRUE(second);
  EXPECT_EQ(corvane::vision::lookup_resolved_stream(*store, "cam-1", StreamRole::kMain)->uri,
            "rtsp://127.0.0.1:554/two");
}

TEST_F(OnvifMediaAgainstDevice, AHangingStreamAddressIsSkippedWithOneWarning) {
  two_channel_device();
  device.control({{"modes", {{"GetStreamUri:p_sub", {{"mode", "silence"}}}}}});
  auto logs = corvane::testing::LogCapture::of_target("corvane_core::vision::onvif");
  corvane::vision::OnvifRequestOptions options;
  options.total_timeout = std::chrono::seconds(3);
  const auto result = run_onvif(corvane::vision::resolve_source_streams(camera(0), cache(), options));
  ASSERT_TRUE(result) << result.error().error.display();
  EXPECT_EQ(result->stream_count, 2u);
  EXPECT_EQ(result->streams.main.profile.token, "p_main");
  EXPECT_EQ(result->streams.sub.profile.token, "p_main");
  EXPECT_EQ(
      logs.messages("WARN"),
      std::vector<std::string>{"vision onvif: profile p_sub 取流地址失败，跳过：ONVIF 请求失败（设备可能不在线）"});
}

TEST_F(OnvifMediaAgainstDevice, WhenNoProfileGivesAnAddressTheCacheStaysAsItWas) {
  two_channel_device();
  auto store = cache();
  corvane::vision::store_resolved_stream(*store, "cam-1", StreamRole::kMain, "rtsp://old/main", "H265", 1, 2);
  const std::string before = corvane::testing::read_file(dir / "vision-resolved-cache.json");
  device.control({{"modes", {{"GetStreamUri", {{"mode", "status"}, {"status", 500}, {"body", "busy"}}}}}});
  auto logs = corvane::testing::LogCapture::of_target("corvane_core::vision::onvif");
  const auto result = run_onvif(corvane::vision::resolve_source_streams(camera(0), store));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FailKind::kNoStreamAddress);
  EXPECT_EQ(result.error().error.display(), "ONVIF 设备没有返回任何通道，请检查设备是否在线、ONVIF 是否已开启");
  EXPECT_EQ(logs.messages("WARN").size(), 3u);
  EXPECT_EQ(corvane::testing::read_file(dir / "vision-resolved-cache.json"), before);
  EXPECT_FALSE(corvane::vision::lookup_resolved_stream(*store, "cam-1", StreamRole::kSub));
}

TEST_F(OnvifMediaAgainstDevice, FailuresCarryTheirKind) {
  two_channel_device();
  auto store = cache();
  VisionSourceEntry nowhere = camera(0);
  nowhere.nvr_host.reset();
  nowhere.source_ref = "  ";
  auto no_base = run_onvif(corvane::vision::resolve_source_streams(nowhere, store));
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().kind, FailKind::kNoBaseAddress);
  EXPECT_EQ(no_base.error().error.display(), "这台摄像头没有可用的 ONVIF 地址（未填 NVR 地址/摄像头地址）");

  auto refused = run_onvif(corvane::vision::resolve_source_streams(camera(5), store));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailKind::kChannelRefused);
  EXPECT_EQ(refused.error().error.display(),
            "登记的是第 5 通道，但设备只枚举到 2 个通道（编号 0 到 1），通道号超出范围——请核对登记的通道号");

  VisionSourceEntry wrong = camera(0);
  wrong.credentials->password = "nope";
  auto rejected = run_onvif(corvane::vision::resolve_source_streams(wrong, store));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, FailKind::kProfilesFailed);
  EXPECT_EQ(rejected.error().error, OnvifError::auth_rejected());
  EXPECT_TRUE(store->snapshot().empty());
}

TEST_F(OnvifMediaAgainstDevice, AStreamOnAnotherHostIsUsedWithoutTheLoginAndLogged) {
  // A spoofed device names another host for its main stream, its own for the sub stream.
  device.control({{"accounts", {{{"user", "admin"}, {"password", "s3cret&"}}}},
                  {"profiles",
                   {profile("p_main", 1920, 1080, "VS1", "rtsp://admin:x@Other-Host:554/main"),
                    profile("p_sub", 640, 360, "VS1", "rtsp://127.0.0.1:554/sub")}}});
  auto store = cache();
  auto logs = corvane::testing::LogCapture::of_target("corvane_core::vision::onvif");
  const auto result = run_onvif(corvane::vision::resolve_source_streams(camera(0), store));
  ASSERT_TRUE(result) << result.error().error.display();
  EXPECT_EQ(
      logs.messages("WARN"),
      std::vector<std::string>{
          "vision onvif: 源 cam-1 的 main 码流地址指向设备以外、也未登记的主机，拉流不带登录信息（ONVIF_URI_FOREIGN_HOST）"});

  const corvane::vision::OnvifRtspAdapter adapter(store);
  const auto input = [&](const VisionSourceEntry& source, bool main) {
    auto args = adapter.resolve(source, main);
    return args ? args->back() : args.error().text;
  };
  EXPECT_EQ(input(camera(0), true), "rtsp://Other-Host:554/main");
  EXPECT_EQ(input(camera(0), false), "rtsp://admin:s3cret%26@127.0.0.1:554/sub");

  // A host the user wrote into the camera's settings is theirs to send the login to.
  VisionSourceEntry configured = camera(0);
  configured.stream_main = "rtsp://other-host/registered";
  EXPECT_EQ(input(configured, true), "rtsp://admin:s3cret%26@Other-Host:554/main");
  ASSERT_TRUE(run_onvif(corvane::vision::resolve_source_streams(configured, store)));
  EXPECT_EQ(logs.messages("WARN").size(), 1u) << "no second warning";
}

TEST_F(OnvifMediaAgainstDevice, ResolveProfilesListsChannelsOrTellsWhyNot) {
  const auto base = device.base();
  EXPECT_EQ(run_onvif(corvane::vision::resolve_onvif_profiles(base, std::nullopt)).value(),
            std::vector<OnvifChannel>{});

  device.control({{"profiles", {profile("a", 10, 10, "VS1", nullptr), profile("b", 20, 20, "VS2", nullptr)}}});
  EXPECT_EQ(run_onvif(corvane::vision::resolve_onvif_profiles(base, std::nullopt)).error(),
            OnvifError::other("no_stream_uri"));

  two_channel_device();
  const auto channels =
      run_onvif(corvane::vision::resolve_onvif_profiles(base, corvane::vision::CameraCredentials{"admin", "s3cret&"}));
  ASSERT_TRUE(channels) << channels.error().display();
  ASSERT_EQ(channels->size(), 2u);
  EXPECT_EQ((*channels)[0].main_uri, "rtsp://127.0.0.1:554/main?a=1&b=2");
  EXPECT_EQ((*channels)[0].sub_uri, "rtsp://127.0.0.1:554/sub");
  EXPECT_EQ((*channels)[1].main_uri, "rtsp://127.0.0.1:554/two");
  EXPECT_FALSE((*channels)[1].index_inferred);

  device.control({{"modes", {{"GetProfiles", {{"mode", "status"}, {"status", 401}, {"body", ""}}}}}});
  EXPECT_EQ(
      run_onvif(corvane::vision::resolve_onvif_profiles(base, corvane::vision::CameraCredentials{"admin", "s3cret&"}))
          .error(),
      OnvifError::auth_rejected());
}

// Only profiles without any address set the flag: another unreadable answer is a plain Other.
TEST_F(OnvifMediaAgainstDevice, OnlyProfilesWithoutAddressesAreFlaggedAsSuch) {
  const auto base = device.base();
  device.control({{"profiles", {profile("a", 10, 10, "VS1", nullptr)}}});
  const auto no_address = run_onvif(corvane::vision::resolve_onvif_profiles(base, std::nullopt));
  ASSERT_FALSE(no_address);
  EXPECT_TRUE(no_address.error().no_stream_address);

  device.control({{"modes", {{"GetProfiles", {{"mode", "oversize"}, {"bytes", 9 * 1024 * 1024}}}}}});
  const auto unreadable = run_onvif(corvane::vision::resolve_onvif_profiles(base, std::nullopt));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, OnvifError::Kind::kOther);
  EXPECT_TRUE(unreadable.error().display().starts_with("ONVIF 响应读取失败：")) << unreadable.error().display();
  EXPECT_FALSE(unreadable.error().no_stream_address);
}

}  // namespace
