#include "core/capture/capture_backend.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace corvane::capture;
using Args = std::vector<std::string>;
using ::testing::ElementsAre;

namespace {

const std::string kWhitelist(kRtspProtocolWhitelist);

Args rtsp_input(const std::string& url) {
  return {"-rtsp_transport", "tcp", "-protocol_whitelist", kWhitelist, "-i", url};
}

CaptureInputConfig uvc_config(std::string device, std::optional<std::string> detected, bool capture_auto) {
  CaptureInputConfig config;
  config.device = std::move(device);
  config.detected_device = std::move(detected);
  config.width = 1920;
  config.height = 1080;
  config.fps = 25;
  config.capture_auto = capture_auto;
  return config;
}

}  // namespace

TEST(CaptureBackend, UvcOpensTheChosenNode) {
  struct Case {
    CaptureInputConfig config;
    Args args;
  };
  const std::vector<Case> cases = {
      {uvc_config("  /dev/video2  ", "/dev/video0", false),
       {"-f", "v4l2", "-video_size", "1920x1080", "-i", "/dev/video2"}},
      {uvc_config("", " /dev/video0 ", false), {"-f", "v4l2", "-video_size", "1920x1080", "-i", "/dev/video0"}},
      {uvc_config(" \t", "/dev/video1", false), {"-f", "v4l2", "-video_size", "1920x1080", "-i", "/dev/video1"}},
      {uvc_config("/dev/video2", std::nullopt, true), {"-f", "v4l2", "-i", "/dev/video2"}},
  };
  const UvcBackend uvc;
  EXPECT_EQ(uvc.name(), "uvc");
  for (const Case& c : cases) {
    const auto args = uvc.open(c.config);
    ASSERT_TRUE(args.has_value()) << args.error().text;
    EXPECT_EQ(*args, c.args);
    EXPECT_TRUE(uvc.probe(c.config));
  }
}

TEST(CaptureBackend, UvcWithoutAnyDeviceRefusesAndProbesFalse) {
  const UvcBackend uvc;
  for (const auto& config :
       {uvc_config("", std::nullopt, false), uvc_config("  ", "  ", false), uvc_config("", "", true)}) {
    const auto args = uvc.open(config);
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().text, kNoUvcDeviceText);
    EXPECT_FALSE(uvc.probe(config));
    EXPECT_EQ(choose_uvc_device(config), std::nullopt);
  }
}

TEST(CaptureBackend, RtspAndLavfiInputs) {
  const RtspBackend rtsp;
  const LavfiBackend lavfi;
  EXPECT_EQ(rtsp.name(), "rtsp");
  EXPECT_EQ(lavfi.name(), "lavfi");

  CaptureInputConfig config;
  config.device = " 10.0.0.7:554/h264 ";
  config.rtsp_credentials = RtspCredentials{"admin", "a@b"};
  EXPECT_EQ(rtsp.open(config).value(), rtsp_input("rtsp://admin:a%40b@10.0.0.7:554/h264"));

  config.device = "file:///etc/passwd";
  EXPECT_FALSE(rtsp.open(config).has_value());

  config.device = "   ";
  ASSERT_FALSE(rtsp.open(config).has_value());
  EXPECT_EQ(rtsp.open(config).error().text, kEmptyCameraAddressText);
  EXPECT_TRUE(rtsp.probe(config));

  CaptureInputConfig pattern;
  pattern.width = 640;
  pattern.height = 480;
  pattern.fps = 15;
  EXPECT_THAT(lavfi.open(pattern).value(), ElementsAre("-re", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=15"));
  EXPECT_TRUE(lavfi.probe(pattern));
}

TEST(CaptureBackend, SourceInputArgumentsPickTheStreamOfTheRole) {
  VisionSourceEntry source;
  source.id = "cam-1";
  source.source_ref = " 10.0.0.9:554/ch1 ";
  source.credentials = RtspCredentials{"ops", "pw"};

  struct Case {
    std::optional<std::string> stream_main;
    std::optional<std::string> stream_sub;
    bool main_stream;
    std::optional<std::string> override_url;
    std::string url;
  };
  const std::vector<Case> cases = {
      // no URL of the wanted role: the address, never the other role's URL
      {std::nullopt, std::nullopt, false, std::nullopt, "rtsp://ops:pw@10.0.0.9:554/ch1"},
      {"rtsp://h/main", std::nullopt, false, std::nullopt, "rtsp://ops:pw@10.0.0.9:554/ch1"},
      {std::nullopt, "rtsp://h/sub", true, std::nullopt, "rtsp://ops:pw@10.0.0.9:554/ch1"},
      {"   ", std::nullopt, true, std::nullopt, "rtsp://ops:pw@10.0.0.9:554/ch1"},
      {"rtsp://h/main", "rtsp://h/sub", true, std::nullopt, "rtsp://ops:pw@h/main"},
      {"rtsp://h/main", " rtsp://h/sub ", false, std::nullopt, "rtsp://ops:pw@h/sub"},
      // an override wins unless blank; it gets the login only on a host of the source's settings
      {"rtsp://h/main", "rtsp://h/sub", true, " rtsp://H:8554/x ", "rtsp://ops:pw@H:8554/x"},
      {std::nullopt, std::nullopt, true, "rtsp://10.0.0.9/y", "rtsp://ops:pw@10.0.0.9/y"},
      {"rtsp://h/main", "rtsp://h/sub", true, " rtsp://o/x ", "rtsp://o/x"},
      {"rtsp://h/main", "rtsp://h/sub", false, "  ", "rtsp://ops:pw@h/sub"},
  };
  for (const Case& c : cases) {
    VisionSourceEntry entry = source;
    entry.stream_main = c.stream_main;
    entry.stream_sub = c.stream_sub;
    std::optional<std::string_view> override_url;
    if (c.override_url) override_url = *c.override_url;
    const auto args = rtsp_input_args(entry, c.main_stream, override_url);
    ASSERT_TRUE(args.has_value()) << args.error().text;
    EXPECT_EQ(*args, rtsp_input(c.url));
  }

  VisionSourceEntry blank;
  blank.stream_main = "  ";
  EXPECT_EQ(rtsp_input_args(blank, true, std::nullopt).error().text, kEmptyCameraAddressText);
  VisionSourceEntry local_file;
  local_file.source_ref = "file:///var/lib/secret.mp4";
  EXPECT_FALSE(rtsp_input_args(local_file, true, std::nullopt).has_value());
}

TEST(CaptureBackend, AdapterResolveOperations) {
  VisionSourceEntry usb;
  usb.id = "usb-1";
  usb.adapter_code = "hub_uvc";
  usb.source_ref = " /dev/video4 ";
  usb.credentials = RtspCredentials{"ignored", "ignored"};
  for (const bool main_stream : {true, false}) {
    EXPECT_EQ(resolve_hub_uvc(usb, main_stream).value(),
              (Args{"-f", "v4l2", "-video_size", "1280x720", "-i", "/dev/video4"}));
  }
  usb.source_ref = "";
  EXPECT_EQ(resolve_hub_uvc(usb, true).error().text, kNoUvcDeviceText);

  VisionSourceEntry ip;
  ip.id = "ip-1";
  ip.source_ref = "10.0.0.3";
  ip.stream_main = "rtsp://10.0.0.3/main";
  ip.stream_sub = "rtsp://10.0.0.3/sub";
  EXPECT_EQ(resolve_generic_rtsp(ip, true).value(), rtsp_input("rtsp://10.0.0.3/main"));
  EXPECT_EQ(resolve_generic_rtsp(ip, false).value(), rtsp_input("rtsp://10.0.0.3/sub"));

  // a cached ONVIF stream URI takes the place of the source's own URLs
  EXPECT_EQ(resolve_generic_onvif_rtsp(ip, true, std::string("rtsp://10.0.0.3:554/onvif/profile1")).value(),
            rtsp_input("rtsp://10.0.0.3:554/onvif/profile1"));
  EXPECT_EQ(resolve_generic_onvif_rtsp(ip, false, std::nullopt).value(), rtsp_input("rtsp://10.0.0.3/sub"));
}
