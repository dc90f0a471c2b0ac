// Classification of relay text frames and the claim's two decisions.
#include "core/lumetra/sessions/relay_protocol.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/instant.hpp"

namespace corvane::lumetra {
namespace {

using Kind = RelayControl::Kind;

// Parsing has no failure result: broken JSON, an empty string, an array or an unknown type all
// become kOther. A seek whose offset is negative, fractional, quoted, missing or too large stays a
// seek and gets the same offset as a seek to 0, so the two cannot be told apart afterwards.
// 18446744073709551615 is the largest offset kept; one more falls back. The code peer_timeout has
// a kind of its own and leaves the code field unset.
TEST(RelayControl, ClassifiesTextFrames) {
  const struct {
    std::string text;
    RelayControl expected;
  } cases[] = {
      {R"({"type":"peer_joined"})", {.kind = Kind::kPeerJoined}},
      {R"({"type":"peer_gone","extra":1})", {.kind = Kind::kPeerGone}},
      {R"({"type":"end_ack"})", {.kind = Kind::kEndAck}},
      {R"({"type":"seek","byte_offset":1048576})", {.kind = Kind::kSeek, .byte_offset = 1048576}},
      {R"({"type":"seek","byte_offset":18446744073709551615})", {.kind = Kind::kSeek, .byte_offset = UINT64_MAX}},
      {R"({"type":"seek","byte_offset":0})", {.kind = Kind::kSeek}},
      {R"({"type":"seek","byte_offset":-1})", {.kind = Kind::kSeek}},
      {R"({"type":"seek","byte_offset":1.5})", {.kind = Kind::kSeek}},
      {R"({"type":"seek","byte_offset":18446744073709551616})", {.kind = Kind::kSeek}},
      {R"({"type":"seek","byte_offset":"1024"})", {.kind = Kind::kSeek}},
      {R"({"type":"seek"})", {.kind = Kind::kSeek}},
      {R"({"type":"error","code":"peer_timeout"})", {.kind = Kind::kPeerTimeout}},
      {R"({"type":"error","code":"relay_full"})", {.kind = Kind::kError, .code = "relay_full"}},
      {R"({"type":"error","code":7})", {.kind = Kind::kError}},
      {R"({"type":"error"})", {.kind = Kind::kError}},
      {R"({"type":"PEER_JOINED"})", {.kind = Kind::kOther}},
      {R"({"type":"hello"})", {.kind = Kind::kOther}},
      {R"({"type":1})", {.kind = Kind::kOther}},
      {R"({"kind":"peer_joined"})", {.kind = Kind::kOther}},
      {R"(["peer_joined"])", {.kind = Kind::kOther}},
      {"peer_joined", {.kind = Kind::kOther}},
      {"", {.kind = Kind::kOther}},
      {R"({"type":"peer_joined")", {.kind = Kind::kOther}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_relay_control(c.text), c.expected) << c.text;
  }
}

TEST(RelayControl, PeerTimeoutText) {
  EXPECT_EQ(peer_timeout_text(), "观看端一直没有连上，这次下载没能开始，请重新发起。");
}

// Five running sessions still admit another and six admit none, whatever the bar says. Below the
// limit, barred removes just the download mode. The UINT64_MAX case rules out arithmetic such as
// running + 1, which would wrap to 0 and admit everything.
TEST(ClaimDecisions, Modes) {
  const struct {
    std::uint64_t running;
    bool barred;
    std::vector<std::string> modes;
  } cases[] = {
      {0, false, {"stream", "download"}},
      {5, false, {"stream", "download"}},
      {5, true, {"stream"}},
      {6, false, {}},
      {6, true, {}},
      {UINT64_MAX, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claim_modes(c.running, c.barred), c.modes) << c.running << " " << c.barred;
  }
}

// A connecting request fails once it is more than 60 s old and unserved: 60.000 s passes, 60.001 s
// does not. An active one fails without regard to age when nothing serves it. Other statuses are
// left alone, and "Active" counts as another status because the comparison is case-sensitive.
TEST(ClaimDecisions, StaleRequests) {
  const WallTime created = *parse_rfc3339("2024-05-01T08:00:00Z");
  const std::string timeout = "连接超时：观看端点了播放，但这台电脑没有收到开始播放的请求，请重新打开播放再试一次";
  const std::string stopped = "播放已中断（这台电脑上的播放服务已停止）";
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const struct {
    const char* status;
    bool served;
    // One case lies an hour before the creation time, as when two clocks disagree. The negative
    // age must not count as a long wait.
    WallTime now;
    // No value means the request stays as it is.
    std::optional<std::string> error;
  } cases[] = {
      {"connecting", false, created + seconds{60}, std::nullopt},
      {"connecting", false, created + seconds{60} + milliseconds{1}, timeout},
      {"connecting", false, created + seconds{61}, timeout},
      {"connecting", true, created + seconds{61}, std::nullopt},
      {"connecting", false, created - seconds{3600}, std::nullopt},
      {"active", false, created, stopped},
      {"active", true, created + seconds{3600}, std::nullopt},
      {"awaiting_hub", false, created + seconds{3600}, std::nullopt},
      {"Active", false, created + seconds{3600}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stale_request_error(c.status, c.served, created, c.now), c.error)
        << c.status << " served=" << c.served << " after " << (c.now - created).count() << " ns";
  }
}

}  // namespace
}  // namespace corvane::lumetra
