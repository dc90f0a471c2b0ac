// Request and reply frames over a real socket pair.
#include "core/update/install_protocol.hpp"

#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/unique_fd.hpp"
#include "support/test_support.hpp"

namespace corvane::update {
namespace {

struct SocketPair {
  UniqueFd ours;
  UniqueFd theirs;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
  }
};

std::string header(std::uint32_t length) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
  return bytes;
}

void send_all(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::size_t pending_bytes(int fd) {
  char buffer[16];
  const auto n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// What the service makes of a request frame's body.
std::string outcome_of(std::string_view body) {
  auto request = parse_install_request(body);
  return request ? std::string("ok") : request.error().text;
}

constexpr std::string_view kValid =
    R"({"brand":"quillory","command_id":"cmd-1","package_path":"/home/u/.config/QuilloryHub/updater-inbox/p.msi","target_version":"1.4.2","v":1})";

TEST(InstallFrames, RequestWrittenByTheHubIsReadBackByTheService) {
  SocketPair pair;
  InstallRequest request{1, "cmd-1", "/tmp/inbox/päck age.msi", " 1.4.2 ", "quillory"};
  const auto body = write_install_request(request);
  EXPECT_EQ(
      body,
      R"({"brand":"quillory","command_id":"cmd-1","package_path":"/tmp/inbox/päck age.msi","target_version":" 1.4.2 ","v":1})");
  ASSERT_TRUE(write_frame(pair.ours.get(), body, "request").has_value());
  auto received = read_frame(pair.theirs.get());
  ASSERT_TRUE(received.has_value()) << received.error().detail;
  auto parsed = parse_install_request(*received);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  EXPECT_EQ(parsed->command_id, "cmd-1");
  EXPECT_EQ(parsed->package_path, "/tmp/inbox/päck age.msi");
  EXPECT_EQ(parsed->target_version, " 1.4.2 ");  // passed on untrimmed
  EXPECT_EQ(parsed->brand, "quillory");
}

TEST(InstallFrames, BodyOfExactly65536BytesIsReadAndParsed) {
  SocketPair pair;
  std::string body(kValid);
  body.insert(1, R"("padding":"",)");
  body.insert(12, std::string(65536 - body.size(), 'x'));
  ASSERT_EQ(body.size(), 65536u);
  send_all(pair.ours.get(), header(65536) + body);
  auto received = read_frame(pair.theirs.get());
  ASSERT_TRUE(received.has_value()) << received.error().detail;
  EXPECT_EQ(*received, body);
  EXPECT_EQ(outcome_of(*received), "ok");
}

TEST(InstallFrames, LengthsOutsideOneTo65536AreRefusedWithTheBodyUnread) {
  for (const std::uint32_t length : {0u, 65537u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    SocketPair pair;
    send_all(pair.ours.get(), header(length) + "{\"v\":1}");
    auto received = read_frame(pair.theirs.get());
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(received.error().kind, FrameError::Kind::kBadLength);
    EXPECT_EQ(received.error().detail, "bad_frame_len");
    EXPECT_EQ(pending_bytes(pair.theirs.get()), 7u);  // the body is still in the socket
    // The service answers such a request with "bad_request".
    ASSERT_TRUE(
        write_frame(pair.theirs.get(), write_install_reply(refused_reply(install_error::kBadRequest)), "reply"));
    auto reply = read_frame(pair.ours.get());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(read_install_reply(*reply)->error_code, "bad_request");
  }
}

TEST(InstallFrames, PeerClosingEarlyOrDeadlinePassingEndTheRead) {
  {
    SocketPair pair;
    send_all(pair.ours.get(), std::string("\x10\x00", 2));
    pair.ours.reset();
    auto received = read_frame(pair.theirs.get());
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(received.error().kind, FrameError::Kind::kEndOfStream);
    EXPECT_EQ(received.error().detail, "read_failed stage=header got=2/4 eof");
  }
  {
    SocketPair pair;
    send_all(pair.ours.get(), header(10) + "{\"v\":");
    pair.ours.reset();
    EXPECT_EQ(read_frame(pair.theirs.get()).error().detail, "read_failed stage=body got=5/10 eof");
  }
  {
    // A silent peer and a deadline already passed: a time-out at once, whatever the machine's load.
    SocketPair pair;
    auto received = read_frame(pair.theirs.get(), std::chrono::steady_clock::now() - std::chrono::seconds(1));
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(received.error().kind, FrameError::Kind::kTimeout);
    EXPECT_EQ(received.error().detail, "read_failed stage=header got=0/4 timeout");
  }
  {
    // A deadline not reached lets a complete frame through.
    SocketPair pair;
    send_all(pair.ours.get(), header(7) + "{\"v\":1}");
    auto received = read_frame(pair.theirs.get(), std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(received.has_value()) << received.error().detail;
  }
  {
    // Writing to a peer that has gone is an error, not a signal.
    SocketPair pair;
    pair.theirs.reset();
    auto written = write_frame(pair.ours.get(), "{}", "request");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, FrameError::Kind::kIo);
    EXPECT_TRUE(written.error().detail.starts_with("write_failed stage=request got=0/6 errno="))
        << written.error().detail;
  }
}

TEST(InstallRequestReader, RefusesWhatIsNotOneCompleteRequest) {
  const std::string valid(kValid);
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string body = valid;
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  const struct {
    const char* name;
    std::string body;
    const char* outcome;
  } cases[] = {
      {"valid", valid, "ok"},
      {"JSON white space around", " \t\r\n" + valid + "\n ", "ok"},
      {"extra member", with(R"("brand")", R"("extra":{"v":9},"brand")"), "ok"},
      {"other member order", R"({"v":1,"target_version":"1","package_path":"/p.msi","command_id":"c","brand":"b"})",
       "ok"},
      {"array form", R"([1,"cmd-1","/p.msi","1.4.2","quillory"])", "ok"},
      {"v 2", with(R"("v":1)", R"("v":2)"), "unsupported_version"},
      {"v 0", with(R"("v":1)", R"("v":0)"), "unsupported_version"},
      {"v 4294967295", with(R"("v":1)", R"("v":4294967295)"), "unsupported_version"},
      {"array form v 2", R"([2,"cmd-1","/p.msi","1.4.2","quillory"])", "unsupported_version"},
      {"v -1", with(R"("v":1)", R"("v":-1)"), "bad_request"},
      {"v 4294967296", with(R"("v":1)", R"("v":4294967296)"), "bad_request"},
      {"v 1.0", with(R"("v":1)", R"("v":1.0)"), "bad_request"},
      {"v as text", with(R"("v":1)", R"("v":"1")"), "bad_request"},
      {"brand of two blanks", with(R"("quillory")", R"("  ")"), "bad_request"},
      {"brand of Unicode white space", with(R"("quillory")", "\"\u3000\u00a0\""), "bad_request"},
      {"empty command id", with(R"("cmd-1")", R"("")"), "bad_request"},
      {"target version missing", with(R"("target_version":"1.4.2",)", ""), "bad_request"},
      {"member repeated", with(R"("brand":"quillory")", R"("brand":"quillory","brand":"tavrin")"), "bad_request"},
      {"invalid UTF-8 in a value", with("quillory", "quill\xffory"), "bad_request"},
      {"invalid UTF-8 outside", valid + "\xff", "bad_request"},
      {"invalid UTF-8 in an ignored member", with(R"("brand")", "\"extra\":\"\xc0\xaf\",\"brand\""), "bad_request"},
      {"two values", valid + valid, "bad_request"},
      {"trailing text", valid + " x", "bad_request"},
      {"other white space around", "\f" + valid, "bad_request"},
      {"not JSON", "install please", "bad_request"},
      {"array of four", R"([1,"cmd-1","/p.msi","1.4.2"])", "bad_request"},
      {"array of six", R"([1,"cmd-1","/p.msi","1.4.2","quillory","x"])", "bad_request"},
      {"null member", with(R"("cmd-1")", "null"), "bad_request"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(c.body), c.outcome) << c.name;
}

TEST(InstallReplyWriter, SocketRepliesCarryExactlyTheirMembersInOrder) {
  EXPECT_EQ(write_install_reply(accepted_reply()),
            R"({"v":1,"ok":true,"installer_exit_code":null,"relaunched":false})");
  EXPECT_EQ(write_install_reply(refused_reply(install_error::kSignatureInvalid)),
            R"({"v":1,"ok":false,"installer_exit_code":null,"relaunched":false,"error_code":"signature_invalid"})");

  // The result file's form.
  InstallReply result;
  result.installer_exit_code = -1073741510;
  result.relaunched = true;
  result.error_code = "install_failed";
  result.command_id = "cmd-7f3a_2";
  EXPECT_EQ(write_install_reply_pretty(result),
            testing::read_file(testing::fakes_dir().parent_path() / "unit/update/golden/install_result.json"));
}

TEST(InstallReplyReader, ReadsOnlyOkAndTheRefusalCode) {
  const struct {
    const char* body;
    std::string outcome;
  } cases[] = {
      {R"({"v":1,"ok":true,"installer_exit_code":null,"relaunched":false})", "ok"},
      {R"({"ok":true,"error_code":"ignored","v":99})", "ok"},
      {R"({"v":1,"ok":false,"installer_exit_code":null,"relaunched":false,"error_code":"caller_not_hub"})",
       "rejected:caller_not_hub"},
      {R"({"ok":false})", "rejected:internal"},
      {R"({"ok":false,"error_code":7})", "rejected:internal"},
      {R"({"v":1})", "error:response_missing_ok"},
      {R"({"ok":"true"})", "error:response_missing_ok"},
      {R"([true])", "error:response_missing_ok"},
      {R"({"ok":true)", "error:bad_response_json"},
  };
  for (const auto& c : cases) {
    auto reply = read_install_reply(c.body);
    const std::string outcome = !reply      ? "error:" + reply.error().text
                                : reply->ok ? "ok"
                                            : "rejected:" + reply->error_code;
    EXPECT_EQ(outcome, c.outcome) << c.body;
  }
}

}  // namespace
}  // namespace corvane::update
