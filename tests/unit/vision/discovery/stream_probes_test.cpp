// The pure parts of the recorder and stream probes, and pinning and channel checks against the
// resolver and prober doubles.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/instant.hpp"
#include "core/capture/input_list.hpp"
#include "core/platform/process.hpp"
#include "core/vision/discovery/channel_check.hpp"
#include "core/vision/discovery/onvif_probe.hpp"
#include "core/vision/discovery/stream_check.hpp"
#include "core/vision/discovery/stream_pinning.hpp"
#include "tests/fakes/resolver/scripted_resolver.hpp"
#include "tests/fakes/stream_prober/scripted_prober.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::vision::discovery {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Code = ChannelStreamCode;

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

TEST(OnvifCandidatePorts, GivenPortFirstThenDefaultsCappedAtFour) {
  EXPECT_EQ(onvif_candidate_ports(std::nullopt), (std::vector<std::uint16_t>{80, 2020, 8000, 8899}));
  EXPECT_EQ(onvif_candidate_ports(8000), (std::vector<std::uint16_t>{8000, 80, 2020, 8899}));
  EXPECT_EQ(onvif_candidate_ports(9000), (std::vector<std::uint16_t>{9000, 80, 2020, 8000}));
  EXPECT_EQ(onvif_candidate_ports(80), (std::vector<std::uint16_t>{80, 2020, 8000, 8899}));
}

TEST(OnvifEndpointUrl, BracketsIpv6Only) {
  EXPECT_EQ(onvif_endpoint_url(ip("192.168.1.64"), 80), "http://192.168.1.64:80");
  EXPECT_EQ(onvif_endpoint_url(ip("fe80::1"), 80), "http://[fe80::1]:80");
}

TEST(LinkLocalScopeId, TheInterfaceOfTheNetworkHoldingALinkLocalAddress) {
  const std::vector<LocalNet> nets{{ip("192.168.1.10"), 24, 3}, {ip("fd79::1"), 64, 4}, {ip("fe80::9"), 64, 7}};
  EXPECT_EQ(link_local_scope_id(ip("fe80::1"), nets), 7u);
  EXPECT_EQ(link_local_scope_id(ip("fd79::5"), nets), 0u) << "not link-local";
  EXPECT_EQ(link_local_scope_id(ip("192.168.1.64"), nets), 0u);
  EXPECT_EQ(link_local_scope_id(ip("fe80::1"), {}), 0u);
}

// ---- ffprobe's answers ----

std::string answer(const json& stream) { return json{{"streams", json::array({stream})}}.dump(); }

TEST(ReadFfprobeJson, FirstStreamCodecSizeAndFrameRate) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<StreamInfo> expected;
  };
  const json full{{"codec_name", "h264"}, {"width", 1920}, {"height", 1080}, {"avg_frame_rate", "25/1"}};
  auto with = [&](const char* key, json value) {
    json s = full;
    if (value.is_discarded()) {
      s.erase(key);
    } else {
      s[key] = std::move(value);
    }
    return answer(s);
  };
  const json gone = json::value_t::discarded;
  const std::vector<Case> cases{
      {"full", answer(full), StreamInfo{"h264", 1920, 1080, 25.0}},
      {"0/0", with("avg_frame_rate", "0/0"), StreamInfo{"h264", 1920, 1080, std::nullopt}},
      {"ntsc", with("avg_frame_rate", "30000/1001"), StreamInfo{"h264", 1920, 1080, 29.97002997002997}},
      {"no slash", with("avg_frame_rate", "25"), StreamInfo{"h264", 1920, 1080, std::nullopt}},
      {"negative side", with("avg_frame_rate", "-25/1"), StreamInfo{"h264", 1920, 1080, std::nullopt}},
      {"not a number", with("avg_frame_rate", "x/1"), StreamInfo{"h264", 1920, 1080, std::nullopt}},
      {"rate not text", with("avg_frame_rate", 25), StreamInfo{"h264", 1920, 1080, std::nullopt}},
      {"rate missing", with("avg_frame_rate", gone), StreamInfo{"h264", 1920, 1080, std::nullopt}},
      {"width missing", with("width", gone), StreamInfo{"h264", 0, 1080, 25.0}},
      {"width negative", with("width", -5), StreamInfo{"h264", 0, 1080, 25.0}},
      {"height fraction", with("height", 10.5), StreamInfo{"h264", 1920, 0, 25.0}},
      {"width past 32 bits", with("width", 4294967297ULL), StreamInfo{"h264", 0, 1080, 25.0}},
      {"height past 32 bits", with("height", 8589934592ULL), StreamInfo{"h264", 1920, 0, 25.0}},
      {"empty codec", with("codec_name", ""), std::nullopt},
      {"codec missing", with("codec_name", gone), std::nullopt},
      {"codec not text", with("codec_name", 7), std::nullopt},
      {"empty streams", R"({"streams":[]})", std::nullopt},
      {"no streams key", R"({"programs":[]})", std::nullopt},
      {"streams not a list", R"({"streams":{}})", std::nullopt},
      {"not json", "Input #0", std::nullopt},
      {"only the first stream counts", R"({"streams":[{"codec_name":""},{"codec_name":"h264","width":1,"height":1}]})",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ffprobe_json(c.text), c.expected) << c.name;
}

TEST(ClassifyFfprobeRun, ExitCodeThenErrorMarkers) {
  using K = StreamVerdict::Kind;
  struct Case {
    bool exit_ok;
    std::string out;
    std::string err;
    K expected;
  };
  const std::string good = answer({{"codec_name", "h264"}, {"width", 1}, {"height", 1}});
  const std::vector<Case> cases{
      {true, good, "401 Unauthorized", K::kUsable},  // the error output is not looked at
      {true, R"({"streams":[]})", "", K::kFailed},
      {true, "", "", K::kFailed},
      {false, good, "method DESCRIBE failed: 401 Unauthorized", K::kUnauthorized},
      {false, "", "Server returned 403 Forbidden (access denied)", K::kUnauthorized},
      {false, "", "UNAUTHORIZED", K::kUnauthorized},
      {false, "", "Connection to tcp://10.0.0.1:554 failed: Connection timed out", K::kTimedOut},
      {false, "", "rtsp timeout", K::kTimedOut},
      {false, "", "401 then Connection timed out", K::kUnauthorized},
      {false, "", "Connection to tcp://127.0.0.1:554 failed: Connection refused", K::kFailed},
      {false, "", "", K::kFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_ffprobe_run(c.exit_ok, c.out, c.err).kind, c.expected) << c.err << " / " << c.out;
  }
  EXPECT_EQ(classify_ffprobe_run(true, good, "").info, (StreamInfo{"h264", 1, 1, std::nullopt}));
}

TEST(StreamInfoJson, FpsOnlyWhenPresentAndVerdictNumbers) {
  EXPECT_EQ(StreamInfo({"h264", 1920, 1080, 25.0}).to_json().dump(),
            R"({"codec":"h264","width":1920,"height":1080,"fps":25.0})");
  EXPECT_EQ(StreamInfo({"mjpeg", 320, 240, std::nullopt}).to_json().dump(),
            R"({"codec":"mjpeg","width":320,"height":240})");
  EXPECT_EQ(StreamVerdict::usable({"h264", 1, 1, std::nullopt}).number(), 0);
  EXPECT_EQ(StreamVerdict::usable({"h264", 1, 1, 5.0}).number(), 1);
  EXPECT_EQ(StreamVerdict::unauthorized().number(), 2);
  EXPECT_EQ(StreamVerdict::failed().number(), 3);
  EXPECT_EQ(StreamVerdict::timed_out().number(), 4);
}

// The address comes last after "-i"; with a login it leaves for a list together with its RTSP
// options, and ffprobe reads the list through the file protocol only.
TEST(FfprobeArguments, TheAddressAndItsRtspOptionsLeaveForAList) {
  const std::string url = "rtsp://u:p@192.168.1.64/a";
  const auto args = ffprobe_arguments(url);
  const std::vector<std::string> expected{"-v",
                                          "error",
                                          "-rtsp_transport",
                                          "tcp",
                                          "-show_entries",
                                          "stream=codec_name,width,height,avg_frame_rate",
                                          "-of",
                                          "json",
                                          "-protocol_whitelist",
                                          "rtsp,rtsps,tcp,tls,udp,rtp,srtp",
                                          "-i",
                                          url};
  EXPECT_EQ(args, expected);
  EXPECT_EQ(ffprobe_beside("/opt/ffmpeg/bin/ffmpeg"), std::filesystem::path("/opt/ffmpeg/bin/ffprobe"));

  platform::Command command;
  command.program = "/opt/ffmpeg/bin/ffprobe";
  command.args = args;
  ASSERT_TRUE(capture::hide_input_logins(command));
  ASSERT_EQ(command.held_files.size(), 1u);
  const std::string list = command.held_files[0]->path().string();
  const std::vector<std::string> hidden{"-v",
                                        "error",
                                        "-show_entries",
                                        "stream=codec_name,width,height,avg_frame_rate",
                                        "-of",
                                        "json",
                                        "-f",
                                        "concat",
                                        "-safe",
                                        "0",
                                        "-protocol_whitelist",
                                        "file",
                                        "-i",
                                        list};
  EXPECT_EQ(command.args, hidden);
  EXPECT_EQ(testing::read_file(list), "ffconcat version 1.0\nfile '" + url +
                                          "'\noption rtsp_transport 'tcp'\noption protocol_whitelist "
                                          "'rtsp,rtsps,tcp,tls,udp,rtp,srtp'\n");
}

// ---- Channel verdicts ----

const StreamInfo kSubInfo{"h264", 640, 360, 15.0};
const StreamInfo kMainInfo{"h265", 2560, 1440, 25.0};

TEST(CombineStreamVerdicts, EveryPair) {
  using V = std::optional<StreamVerdict>;
  const V sub_ok = StreamVerdict::usable(kSubInfo), main_ok = StreamVerdict::usable(kMainInfo);
  const V unauth = StreamVerdict::unauthorized(), failed = StreamVerdict::failed(), timed = StreamVerdict::timed_out();
  struct Case {
    const char* name;
    V sub, main;
    CombinedVerdicts expected;
  };
  const std::vector<Case> cases{
      {"both usable", sub_ok, main_ok, {kSubInfo, kMainInfo, Code::kOk}},
      {"sub usable, main unauthorized", sub_ok, unauth, {kSubInfo, std::nullopt, Code::kOk}},
      {"sub usable, main none", sub_ok, std::nullopt, {kSubInfo, std::nullopt, Code::kOk}},
      {"sub unauthorized, main usable", unauth, main_ok, {std::nullopt, kMainInfo, Code::kOkMainOnly}},
      {"sub none, main usable", std::nullopt, main_ok, {std::nullopt, kMainInfo, Code::kOkMainOnly}},
      {"sub timed out, main failed", timed, failed, {std::nullopt, std::nullopt, Code::kTimeout}},
      {"sub unauthorized, main timed out", unauth, timed, {std::nullopt, std::nullopt, Code::kAuthFailed}},
      {"sub timed out, main unauthorized", timed, unauth, {std::nullopt, std::nullopt, Code::kAuthFailed}},
      {"both failed", failed, failed, {std::nullopt, std::nullopt, Code::kNoStream}},
      {"no verdicts", std::nullopt, std::nullopt, {std::nullopt, std::nullopt, Code::kNoStream}},
      {"main timed out only", std::nullopt, timed, {std::nullopt, std::nullopt, Code::kTimeout}},
  };
  for (const auto& c : cases) EXPECT_EQ(combine_stream_verdicts(c.sub, c.main), c.expected) << c.name;
}

TEST(ChannelProbeJson, KeysInOrderAndOptionalMarks) {
  TestClock clock(WallTime{std::chrono::seconds{1'700'000'000} + 250ms});
  const std::string at = "2023-11-14T22:13:20.250+00:00";
  ASSERT_EQ(format_rfc3339(clock.wall_now(), TimeForm::kOffset), at);
  struct Case {
    const char* name;
    ProbedChannel channel;
    ChannelStreamCheck check;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"usable sub",
       {"Dock 3", 3, false},
       {0, kSubInfo, std::nullopt, false, std::nullopt, Code::kOk},
       R"({"channel_no":3,"nvr_name":"Dock 3","probed_at":")" + at +
           R"(","probe":{"code":"ok","sub":{"codec":"h264","width":640,"height":360,"fps":15.0},"main":null}})"},
      {"skipped at the deadline",
       {"Gate", 1, false},
       {1, std::nullopt, std::nullopt, false, ChannelSkipReason::kDeadline, Code::kNotProbed},
       R"({"channel_no":1,"nvr_name":"Gate","probed_at":")" + at +
           R"(","probe":{"code":"not_probed","sub":null,"main":null,"reason":"deadline"}})"},
      {"ordinal fallback, host out of scope, no number",
       {"Back", std::nullopt, true},
       {2, std::nullopt, std::nullopt, true, std::nullopt, Code::kNoStream},
       R"({"channel_no":null,"nvr_name":"Back","probed_at":")" + at +
           R"(","probe":{"code":"no_stream","sub":null,"main":null,"source":"ordinal_fallback","detail":"stream_host_out_of_scope"}})"},
      {"every mark, negative number",
       {"Odd", -2, true},
       {3, std::nullopt, kMainInfo, true, ChannelSkipReason::kMappingAmbiguous, Code::kOkMainOnly, true},
       R"({"channel_no":-2,"nvr_name":"Odd","probed_at":")" + at +
           R"(","probe":{"code":"ok_main_only","sub":null,"main":{"codec":"h265","width":2560,"height":1440,"fps":25.0},"reason":"mapping_ambiguous","source":"ordinal_fallback","detail":"stream_host_out_of_scope","warning":"ONVIF_URI_FOREIGN_HOST"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_probe_json(c.channel, c.check, clock).dump(), c.expected) << c.name;

  const std::vector<std::pair<ChannelSkipReason, const char*>> reasons{{ChannelSkipReason::kChannelCap, "channel_cap"},
                                                                       {ChannelSkipReason::kCancelled, "cancelled"}};
  for (const auto& [reason, text] : reasons) EXPECT_EQ(to_string(reason), text);
  EXPECT_EQ(to_string(Code::kAuthFailed), "auth_failed");
  EXPECT_EQ(to_string(Code::kTimeout), "timeout");
}

// ---- Stream host pinning ----

class StreamPinning : public ::testing::Test {
 protected:
  std::optional<std::string> pin(const std::string& uri, std::vector<LocalNet> nets,
                                 std::chrono::milliseconds limit = 3s) {
    return testing::run_coro(pin_stream_host(uri, std::move(nets), resolver_, limit));
  }
  std::optional<std::string> pin(const std::string& uri) { return pin(uri, nets_); }

  std::vector<LocalNet> nets_{{ip("192.168.1.10"), 24, 0}, {ip("fe80::10"), 64, 2}};
  std::shared_ptr<testing::ScriptedResolver> resolver_ = std::make_shared<testing::ScriptedResolver>();
};

TEST_F(StreamPinning, EdgeCases) {
  resolver_->answer("nvr.local", {"192.168.1.64", "192.168.1.65", "192.168.1.64"});
  resolver_->answer("mixed.local", {"192.168.1.64", "8.8.8.8", "192.168.1.65"});
  resolver_->answer("empty.local", {});
  struct Case {
    std::string uri;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"rtsp://admin:p@ss:w@192.168.1.64:554/Streaming/Channels/102", "rtsp://192.168.1.64:554/Streaming/Channels/102"},
      {"rtsp://192.168.1.64/live?channel=1&subtype=1", "rtsp://192.168.1.64/live?channel=1&subtype=1"},
      {"rtsp://192.168.1.64:554", "rtsp://192.168.1.64:554"},
      {"rtsp://192.168.1.10/live", std::nullopt},
      {"rtsp://10.0.0.5/live", std::nullopt},
      {"rtsp://nvr.local:554/a", "rtsp://192.168.1.64:554/a"},
      {"rtsp://mixed.local/a", std::nullopt},
      {"rtsp://empty.local/a", std::nullopt},
      {"rtsp://unknown.local/a", std::nullopt},
      {"192.168.1.64/live", std::nullopt},
      {"rtsp://user@/live", std::nullopt},
      {"rtsp://[fe80::20]:554/a", "rtsp://[fe80::20]:554/a"},
      {"RTSP://192.168.1.64/a", "RTSP://192.168.1.64/a"},
      {"rtsps://192.168.1.64/a", "rtsps://192.168.1.64/a"},
      {"http://192.168.1.64/a", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"file://192.168.1.64/etc/passwd", std::nullopt},
      {"concat:rtsp://192.168.1.64/a|rtsp://192.168.1.65/b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pin(c.uri), c.expected) << c.uri;
}

TEST_F(StreamPinning, NoNetworksRefuseEverything) {
  resolver_->answer("nvr.local", {"192.168.1.64"});
  for (const char* uri : {"rtsp://192.168.1.64/a", "rtsp://nvr.local/a", "rtsp://[fe80::20]:554/a"}) {
    EXPECT_EQ(pin(uri, {}), std::nullopt) << uri;
  }
}

TEST_F(StreamPinning, ALiteralHostMakesNoLookup) {
  EXPECT_EQ(pin("rtsp://192.168.1.64/a"), "rtsp://192.168.1.64/a");
  EXPECT_EQ(pin("rtsp://10.0.0.5/a"), std::nullopt);
  EXPECT_EQ(resolver_->lookups(), 0);
  resolver_->answer("nvr.local", {"192.168.1.64"});
  EXPECT_EQ(pin("rtsp://nvr.local/a"), "rtsp://192.168.1.64/a");
  EXPECT_EQ(resolver_->lookups(), 1);
}

TEST_F(StreamPinning, ALookupThatNeverAnswersFailsAtTheLimit) {
  resolver_->never_answer("slow.local");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(pin("rtsp://slow.local/a", nets_, 200ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(resolver_->lookups(), 1);
}

TEST(ResolveInScopeAddresses, TheSystemResolverFindsLocalhostAndItIsRefused) {
  const auto resolver = std::make_shared<SystemHostResolver>();
  const std::vector<LocalNet> loopback{{ip("127.0.0.1"), 8, 1}, {ip("192.168.1.10"), 24, 2}};
  EXPECT_EQ(testing::run_coro(resolve_in_scope_addresses("localhost", loopback, resolver)), std::nullopt);
  // It does answer: the refusal comes from the scope rule, not from a failed lookup.
  const auto answer = testing::run_coro(resolver->resolve("localhost"));
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  ASSERT_FALSE(answer->empty());
  for (const auto& address : *answer) {
    EXPECT_TRUE(address == ip("127.0.0.1") || address == ip("::1")) << address.text();
  }
}

// ---- Channel stream check ----

class ChannelCheck : public ::testing::Test {
 protected:
  ChannelStreamCheck check(const std::string& sub_uri, const std::string& main_uri) {
    OnvifChannel channel;
    channel.name = "Dock";
    channel.sub_uri = sub_uri;
    channel.main_uri = main_uri;
    ChannelCheckTools tools{prober_, resolver_, clock_, timings_};
    return testing::run_coro(check_channel_streams(channel, credentials_, scope_, nets_, 4, tools));
  }

  static capture::CredentialScope scope_of(std::initializer_list<const char*> hosts) {
    capture::CredentialScope scope;
    for (const char* host : hosts) scope.allow(host);
    return scope;
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<testing::ScriptedProber> prober_ = std::make_shared<testing::ScriptedProber>(clock_);
  std::shared_ptr<testing::ScriptedResolver> resolver_ = std::make_shared<testing::ScriptedResolver>();
  std::vector<LocalNet> nets_{{ip("192.168.1.10"), 24, 0}};
  CameraCredentials credentials_{"admin", "p@ss:1"};
  // The recorder as the job knows it: its configured host and the address its requests went to.
  capture::CredentialScope scope_ = scope_of({"192.168.1.64:8000"});
  ProbeTimings timings_{.channel_budget = 2s};
  const std::string sub_ = "rtsp://admin:p%40ss%3A1@192.168.1.64:554/sub";
  const std::string main_ = "rtsp://admin:p%40ss%3A1@192.168.1.64:554/main";
};

TEST_F(ChannelCheck, SubThenMainWithTheJobsCredentialsOnly) {
  prober_->script(sub_, StreamVerdict::unauthorized());
  prober_->script(main_, StreamVerdict::usable(kMainInfo));
  const auto result = check("rtsp://device:secret@192.168.1.64:554/sub", "rtsp://device:secret@192.168.1.64:554/main");
  EXPECT_EQ(result, (ChannelStreamCheck{4, std::nullopt, kMainInfo, false, std::nullopt, Code::kOkMainOnly}));
  const auto runs = prober_->runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].url, sub_);
  EXPECT_EQ(runs[1].url, main_);
  EXPECT_EQ(runs[0].limit, 2s) << "the test clock stood still: the whole budget is left";
  for (const auto& run : runs) EXPECT_EQ(run.url.find("secret"), std::string::npos) << run.url;
}

TEST_F(ChannelCheck, IdenticalUrisArePinnedAndProbedOnce) {
  scope_ = scope_of({"nvr.local", "192.168.1.64"});  // a recorder configured by its name
  resolver_->answer("nvr.local", {"192.168.1.64"});
  const std::string url = "rtsp://admin:p%40ss%3A1@192.168.1.64/both";
  prober_->script(url, StreamVerdict::usable(kSubInfo));
  const auto result = check("rtsp://nvr.local/both", "rtsp://nvr.local/both");
  EXPECT_EQ(result, (ChannelStreamCheck{4, kSubInfo, kSubInfo, false, std::nullopt, Code::kOk}));
  EXPECT_EQ(prober_->runs().size(), 1u);
  EXPECT_EQ(resolver_->lookups(), 1);
}

TEST_F(ChannelCheck, BothPinningsFailingGiveNoStreamWithoutAProbe) {
  const auto result = check("rtsp://8.8.8.8/sub", "http://192.168.1.64/main");
  EXPECT_EQ(result, (ChannelStreamCheck{4, std::nullopt, std::nullopt, true, std::nullopt, Code::kNoStream}));
  EXPECT_TRUE(prober_->runs().empty());
}

TEST_F(ChannelCheck, SubPinningFailingLeavesTheMainStream) {
  prober_->script(main_, StreamVerdict::usable(kMainInfo));
  const auto result = check("rtsp://10.0.0.5/sub", "rtsp://192.168.1.64:554/main");
  EXPECT_EQ(result, (ChannelStreamCheck{4, std::nullopt, kMainInfo, true, std::nullopt, Code::kOkMainOnly}));
}

TEST_F(ChannelCheck, ASubProbeUsingTheWholeBudgetLeavesNoMainRun) {
  prober_->script(sub_, StreamVerdict::timed_out(), true);
  prober_->script(main_, StreamVerdict::usable(kMainInfo));
  const auto result = check("rtsp://192.168.1.64:554/sub", "rtsp://192.168.1.64:554/main");
  EXPECT_EQ(result.code, Code::kTimeout);
  ASSERT_EQ(prober_->runs().size(), 1u);
  EXPECT_EQ(prober_->runs()[0].url, sub_);
}

TEST_F(ChannelCheck, WithoutTimeLeftTheSubStreamCountsAsTimedOut) {
  timings_.channel_budget = 0s;
  EXPECT_EQ(check("rtsp://192.168.1.64:554/sub", "rtsp://192.168.1.64:554/main").code, Code::kTimeout);
  // A main stream whose host is refused leaves the sub stream without a verdict.
  EXPECT_EQ(check("rtsp://192.168.1.64:554/sub", "rtsp://8.8.8.8/main").code, Code::kNoStream);
  EXPECT_TRUE(prober_->runs().empty());
}

TEST_F(ChannelCheck, AStreamOnAnotherHostIsProbedWithoutTheCredentialsAndFlagged) {
  // A spoofed recorder names another LAN host for its sub stream: it must not learn the login.
  const std::string foreign = "rtsp://192.168.1.77:554/sub";
  prober_->script(foreign, StreamVerdict::unauthorized());
  prober_->script(main_, StreamVerdict::usable(kMainInfo));
  const auto result = check("rtsp://admin:x@192.168.1.77:554/sub", "rtsp://192.168.1.64:554/main");
  EXPECT_EQ(result, (ChannelStreamCheck{4, std::nullopt, kMainInfo, false, std::nullopt, Code::kOkMainOnly, true}));
  const auto runs = prober_->runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].url, foreign);
  EXPECT_EQ(runs[1].url, main_);
  const auto record = channel_probe_json(ProbedChannel{"Dock", 4, false}, result, *clock_);
  EXPECT_EQ(record.at("probe").at("warning"), "ONVIF_URI_FOREIGN_HOST");
  EXPECT_EQ(record.at("probe").at("code"), "ok_main_only");

  // A name that stands for the recorder's address is another host all the same: nothing is resolved
  // to decide, and the address it is pinned to does not count.
  prober_->script("rtsp://192.168.1.64/both", StreamVerdict::unauthorized());
  resolver_->answer("nvr.local", {"192.168.1.64"});
  const auto named = check("rtsp://nvr.local/both", "rtsp://nvr.local/both");
  EXPECT_TRUE(named.foreign_stream_host);
  EXPECT_EQ(named.code, Code::kAuthFailed);
  ASSERT_EQ(prober_->runs().size(), 3u);
  EXPECT_EQ(prober_->runs().back().url, "rtsp://192.168.1.64/both");

  // A host that is not even pinned is out of scope, not probed, and no foreign stream.
  const auto far = check("rtsp://8.8.8.8/sub", "rtsp://8.8.8.8/main");
  EXPECT_EQ(far, (ChannelStreamCheck{4, std::nullopt, std::nullopt, true, std::nullopt, Code::kNoStream, false}));
  EXPECT_EQ(prober_->runs().size(), 3u);

  // The recorder's own host in other spelling keeps the credentials and gives no warning.
  prober_->script(sub_, StreamVerdict::usable(kSubInfo));
  const auto own = check("rtsp://192.168.1.64:554/sub", "rtsp://192.168.1.64:554/main");
  EXPECT_EQ(own, (ChannelStreamCheck{4, kSubInfo, kMainInfo, false, std::nullopt, Code::kOk, false}));
  EXPECT_FALSE(channel_probe_json(ProbedChannel{"Dock", 4, false}, own, *clock_).at("probe").contains("warning"));
}

}  // namespace
}  // namespace corvane::vision::discovery
