// The NVR credential actions over a real loopback connection, and the host key.
#include "core/ws/actions/nvr_actions.hpp"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/unit/ws/hub_actions_fixture.hpp"

using namespace corvane;
using namespace corvane::ws;
using corvane::testing::HubActionsTest;
using corvane::testing::kPageOrigin;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// SetUp() seeds this token for the page's entry and send() passes it with each call, so the two
// uses have to stay the same value.
constexpr const char* kNvrToken = "page-token";

// Calls the two host helpers directly, without a connection, because the stored key and the
// replies of both actions depend on them.
TEST(NvrHost, Key) {
  struct Case {
    std::string host;
    std::string key;
  };
  // The literals are split after the byte escapes because a \x escape takes in as many hex digits
  // as follow it: joined up, \x80 and the 1 of 192 would be read as one escape.
  const Case cases[] = {
      {"  NVR-Host.LAN \t", "nvr-host.lan"},
      {"\xe3\x80\x80"
       "192.168.1.20\xc2\xa0",
       "192.168.1.20"},  // ideographic and no-break spaces
      {"\xc3\x84"
       "RGER.Example",
       "\xc3\xa4"
       "rger.example"},                          // Ä becomes ä
      {"\xce\xa3\xce\x9b", "\xcf\x83\xce\xbb"},  // ΣΛ becomes σλ
      {"already.lower", "already.lower"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(normalize_nvr_host(c.host), c.key);
  }
  // A blank host, a number and params that are not an object all read as no host, so callers have
  // a single empty case to handle.
  EXPECT_EQ(read_nvr_host_param(json{{"nvr_host", "  "}}), std::nullopt);
  EXPECT_EQ(read_nvr_host_param(json{{"nvr_host", 7}}), std::nullopt);
  EXPECT_EQ(read_nvr_host_param(json(nullptr)), std::nullopt);
  // Reading a host only trims it. The letter case survives here, and lower-casing is left to
  // normalize_nvr_host.
  EXPECT_EQ(read_nvr_host_param(json{{"nvr_host", " H "}}), "H");
}

class NvrActionsTest : public HubActionsTest {
 protected:
  // The entry is seeded before serving begins and the page connects last, so the first action of a
  // test already finds its token in place.
  void SetUp() override {
    start();
    seed_entry("row-1", kPageOrigin, kNvrToken);
    serve();
    page_ = client();
  }
  json send(const std::string& action, const json& params) { return call(*page_, action, params, kNvrToken); }

  std::unique_ptr<corvane::testing::TestClient> page_;
};

// Three writes leave two entries, because the first two name the same host once blanks and letter
// case are removed.
TEST_F(NvrActionsTest, OneEntryPerHostAndPasswordsStaySealed) {
  const json first = send("vision.set_nvr_rtsp_secret",
                          {{"nvr_host", " NVR-Host.LAN "}, {"username", "admin"}, {"password", "first-secret-pw"}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["data"], json({{"nvr_host", "nvr-host.lan"}, {"nvr_rtsp_secret_set", true}}));
  // The second write replaces the whole entry: its empty username overwrites "admin" instead of
  // leaving the earlier name in place.
  const json second = send("vision.set_nvr_rtsp_secret",
                           {{"nvr_host", "nvr-host.lan"}, {"username", ""}, {"password", "second-secret-pw"}});
  ASSERT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(second["data"], json({{"nvr_host", "nvr-host.lan"}, {"nvr_rtsp_secret_set", true}}));
  const json other = send("vision.set_nvr_rtsp_secret", {{"nvr_host", "10.0.0.9"}, {"password", "third-secret-pw"}});
  ASSERT_EQ(other["ok"], true) << other.dump();

  const config::HubConfig saved = saved_config();
  ASSERT_EQ(saved.vision_nvr_rtsp_secrets.size(), 2u);
  EXPECT_EQ(saved.vision_nvr_rtsp_secrets[0].camera_id, "nvr-host.lan");
  EXPECT_EQ(saved.vision_nvr_rtsp_secrets[0].username, "");
  EXPECT_EQ(saved.vision_nvr_rtsp_secrets[0].password.plain(), "second-secret-pw");
  EXPECT_EQ(saved.vision_nvr_rtsp_secrets[1].camera_id, "10.0.0.9");

  // All three passwords contain "secret-pw", so one search for that text covers each of them in
  // the file, the log, the output and the replies.
  const std::string file = corvane::testing::read_file(config_file());
  EXPECT_THAT(file, Not(HasSubstr("secret-pw")));
  const std::string log = log_.text();
  EXPECT_THAT(log, HasSubstr("vision: 已更新 NVR 分组凭证（host nvr-host.lan）"));
  EXPECT_THAT(log, Not(HasSubstr("secret-pw")));
  EXPECT_THAT(log_.output(), Not(HasSubstr("secret-pw")));
  EXPECT_THAT(first.dump() + second.dump() + other.dump(), Not(HasSubstr("secret-pw")));
}

TEST_F(NvrActionsTest, ClearIgnoresLetterCaseAndMissingHosts) {
  ASSERT_EQ(send("vision.set_nvr_rtsp_secret", {{"nvr_host", "nvr-a.lan"}, {"password", "pw"}})["ok"], true);
  // The host differs from the stored one in letter case and has a trailing blank, yet the entry
  // goes and the reply names the normalized key.
  const json cleared = send("vision.clear_nvr_rtsp_secret", {{"nvr_host", "NVR-A.lan "}});
  ASSERT_EQ(cleared["ok"], true) << cleared.dump();
  EXPECT_EQ(cleared["data"], json({{"nvr_host", "nvr-a.lan"}, {"nvr_rtsp_secret_set", false}}));
  EXPECT_TRUE(saved_config().vision_nvr_rtsp_secrets.empty());
  EXPECT_THAT(log_.text(), HasSubstr("vision: 已清除 NVR 分组凭证（host nvr-a.lan）"));

  // Clearing a host that has no entry succeeds with the same reply shape, so a page can repeat a
  // clear without handling an error.
  const json missing = send("vision.clear_nvr_rtsp_secret", {{"nvr_host", "nobody.lan"}});
  ASSERT_EQ(missing["ok"], true) << missing.dump();
  EXPECT_EQ(missing["data"], json({{"nvr_host", "nobody.lan"}, {"nvr_rtsp_secret_set", false}}));
}

TEST_F(NvrActionsTest, Refusals) {
  struct Case {
    std::string action;
    json params;
    std::string code;
    std::string message;
  };
  // The first case lacks both values and expects the message about the host, which fixes the order
  // of the checks: host first, then password. A password of the wrong type, such as 5, counts as
  // not filled in.
  const Case cases[] = {
      {"vision.set_nvr_rtsp_secret",
       {{"nvr_host", "  "}, {"password", ""}},
       "BAD_REQUEST",
       "还没有填写 NVR 地址（nvr_host），凭证未保存"},
      {"vision.set_nvr_rtsp_secret",
       {{"password", "pw"}},
       "BAD_REQUEST",
       "还没有填写 NVR 地址（nvr_host），凭证未保存"},
      {"vision.set_nvr_rtsp_secret",
       {{"nvr_host", "h"}, {"password", 5}},
       "BAD_REQUEST",
       "还没有填写 NVR 密码，凭证未保存"},
      {"vision.clear_nvr_rtsp_secret",
       {{"nvr_host", 1}},
       "BAD_REQUEST",
       "还没有填写 NVR 地址（nvr_host），无法清除凭证"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const json reply = send(c.action, c.params);
    EXPECT_EQ(reply["error"]["code"], c.code);
    EXPECT_EQ(reply["error"]["message"], c.message);
  }
  // The config file does not exist even after four refusals, so a refused action must return
  // before it saves anything.
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(NvrActionsTest, SaveFailureIsReported) {
  // A directory standing at the config path makes the save fail. The reply then carries the cause
  // after a fixed prefix, and must still not repeat the password.
  std::filesystem::create_directories(config_file());
  const json set = send("vision.set_nvr_rtsp_secret", {{"nvr_host", "h.lan"}, {"password", "pw-in-the-way"}});
  EXPECT_EQ(set["error"]["code"], "INTERNAL");
  EXPECT_THAT(set["error"]["message"].get<std::string>(), StartsWith("保存 NVR 凭证失败："));
  EXPECT_THAT(set.dump(), Not(HasSubstr("pw-in-the-way")));
  const json clear = send("vision.clear_nvr_rtsp_secret", {{"nvr_host", "h.lan"}});
  EXPECT_THAT(clear["error"]["message"].get<std::string>(), StartsWith("清除 NVR 凭证失败："));
}

}  // namespace
