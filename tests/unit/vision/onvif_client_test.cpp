#include "core/vision/onvif/onvif_client.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/test_clock.hpp"
#include "tests/support/onvif_device.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/vision/onvif_test_run.hpp"

namespace {

using corvane::TestClock;
using corvane::WallTime;
using corvane::testing::FakeOnvifDevice;
using corvane::testing::run_onvif;
using corvane::vision::CameraCredentials;
using corvane::vision::element_text;
using corvane::vision::OnvifError;
using corvane::vision::OnvifRequestOptions;
using Kind = corvane::vision::OnvifError::Kind;

constexpr auto kShortLimit = std::chrono::seconds(3);

corvane::vision::WsseNonce counting_nonce() {
  corvane::vision::WsseNonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  return nonce;
}

const WallTime kFixedTime{std::chrono::seconds{1704164645}};  // 2024-01-02T03:04:05Z

TEST(OnvifEnvelope, FixedNonceAndClockGiveTheGoldenRequest) {
  const std::string header = corvane::vision::wsse_security_header({"admin", "secret"}, counting_nonce(), kFixedTime);
  const std::string envelope = corvane::vision::soap_envelope(
      "<tds:GetDeviceInformation xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>", header);
  EXPECT_EQ(envelope,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
            "<s:Header><wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><wsse:UsernameToken><wsse:Username>admin</wsse:Username>"
            "<wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">YId6ZSvXCBx4L1qbUT4Hsj1W4Lc=</wsse:Password>"
            "<wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">AAECAwQFBgcICQoLDA0ODw==</wsse:Nonce>"
            "<wsu:Created xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-wssecurity-utility-1.0.xsd\">2024-01-02T03:04:05Z</wsu:Created></wsse:UsernameToken>"
            "</wsse:Security></s:Header><s:Body><tds:GetDeviceInformation "
            "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body></s:Envelope>");
}

TEST(OnvifEnvelope, WithoutCredentialsThereIsNoHeaderElement) {
  const OnvifRequestOptions options;
  const std::string envelope = corvane::vision::soap_request("<b/>", std::nullopt, options);
  EXPECT_EQ(envelope.find("Header"), std::string::npos);
  EXPECT_EQ(envelope,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
            "<s:Body><b/></s:Body></s:Envelope>");
}

TEST(OnvifEnvelope, UserIsEscapedAndThePasswordOnlyEntersTheDigestRaw) {
  const std::string header = corvane::vision::wsse_security_header({"a&<b", "pa&<\"ss"}, counting_nonce(), kFixedTime);
  EXPECT_EQ(element_text(header, "Username"), "a&amp;&lt;b");
  // Base64(SHA-1(nonce + created + the unescaped password bytes)).
  EXPECT_EQ(element_text(header, "Password"), "7P6yTsurZ2N5eMtAuqyl2tf8B+s=");
  EXPECT_EQ(header.find("pa&"), std::string::npos);
  EXPECT_EQ(header.find("pa&amp;"), std::string::npos);
}

TEST(OnvifEnvelope, TwoHeadersInOneSecondDifferInNonceAndDigest) {
  const TestClock clock(kFixedTime);
  const std::string first = corvane::vision::wsse_security_header({"admin", "secret"}, clock);
  const std::string second = corvane::vision::wsse_security_header({"admin", "secret"}, clock);
  EXPECT_EQ(element_text(first, "Created"), element_text(second, "Created"));
  EXPECT_NE(element_text(first, "Nonce"), element_text(second, "Nonce"));
  EXPECT_NE(element_text(first, "Password"), element_text(second, "Password"));
  EXPECT_EQ(element_text(first, "Nonce")->size(), 24u);
  EXPECT_EQ(element_text(first, "Password")->size(), 28u);
}

TEST(OnvifAnswerText, CharsetAndByteOrderMarkDecideTheDecoding) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string text;
  };
  const Case cases[] = {
      {"utf-8 by default", "<a>中</a>", "application/soap+xml", "<a>中</a>"},
      {"gbk charset", "<a>\xD6\xD0\xCE\xC4</a>", "application/soap+xml; charset=GBK", "<a>中文</a>"},
      {"quoted charset, any case", "\xD6\xD0", "text/xml; Charset=\"gbk\"", "中"},
      {"unknown charset reads as utf-8", "<a>中</a>", "text/xml; charset=x-nothing-like-it", "<a>中</a>"},
      {"charset with iconv suffix is not used", "<a>中</a>", "text/xml; charset=GBK//IGNORE", "<a>中</a>"},
      {"malformed utf-8 becomes U+FFFD",
       "a\xFF"
       "b\xE4\xB8",
       "",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"malformed gbk becomes U+FFFD", "\xD6\xD0\xFF", "text/xml; charset=gbk", "中\xEF\xBF\xBD"},
      {"utf-8 mark wins over the charset", "\xEF\xBB\xBF<a>中</a>", "text/xml; charset=gbk", "<a>中</a>"},
      {"utf-16le mark", std::string("\xFF\xFE<\0a\0>\0", 8), "text/xml; charset=gbk", "<a>"},
      {"utf-16be mark", std::string("\xFE\xFF\0<\0a\0>", 8), "", "<a>"},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::vision::decode_answer_text(c.body, c.content_type), c.text) << c.name;
}

TEST(OnvifServices, AddressesDropTrailingSlashes) {
  EXPECT_EQ(corvane::vision::onvif_device_service_url("http://h:80//"), "http://h:80/onvif/device_service");
  EXPECT_EQ(corvane::vision::onvif_media_service_url("http://h"), "http://h/onvif/media_service");
}

class OnvifAgainstDevice : public ::testing::Test {
 protected:
  FakeOnvifDevice device;

  corvane::vision::OnvifResult<corvane::vision::OnvifDeviceInformation> info(
      std::optional<CameraCredentials> credentials, OnvifRequestOptions options = {}) {
    return run_onvif(corvane::vision::onvif_device_information(device.base(), std::move(credentials), options));
  }
};

TEST_F(OnvifAgainstDevice, SecurityHeadersVerifyForAwkwardAccounts) {
  const CameraCredentials accounts[] = {
      {"admin", "secret"}, {"admin", ""}, {"a&<b", "pw"}, {"cam", "pa&<\"ss"}, {"操作员", "密码ü€"},
  };
  for (const auto& account : accounts) {
    device.control({{"accounts", {{{"user", account.username}, {"password", account.password}}}}, {"clear_log", true}});
    const auto result = info(account);
    ASSERT_TRUE(result) << account.username << ": " << result.error().display();
    EXPECT_EQ(result->manufacturer, "Fakecam");
    const auto log = device.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0]["ok"].get<bool>()) << log[0].dump();
    EXPECT_TRUE(log[0]["header"].get<bool>());
    EXPECT_EQ(log[0]["user"], account.username);
  }
}

TEST_F(OnvifAgainstDevice, TheDeviceRefusesWhatShouldFail) {
  device.control({{"accounts", {{{"user", "admin"}, {"password", "secret"}}}}});
  // Wrong password, no header at all, a clock an hour off.
  EXPECT_EQ(info(CameraCredentials{"admin", "wrong"}).error(), OnvifError::auth_rejected());
  EXPECT_EQ(info(std::nullopt).error(), OnvifError::auth_rejected());
  OnvifRequestOptions late;
  late.clock = std::make_shared<TestClock>(WallTime(std::chrono::system_clock::now()) + std::chrono::hours(1));
  EXPECT_EQ(info(CameraCredentials{"admin", "secret"}, late).error(), OnvifError::auth_rejected());
  // The same envelope twice: its nonce is spent.
  const std::string envelope =
      corvane::vision::soap_request("<tds:GetDeviceInformation xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>",
                                    CameraCredentials{"admin", "secret"}, {});
  const std::string url = corvane::vision::onvif_device_service_url(device.base());
  EXPECT_TRUE(run_onvif(corvane::vision::soap_post(url, envelope)));
  EXPECT_EQ(run_onvif(corvane::vision::soap_post(url, envelope)).error(), OnvifError::auth_rejected());
  // A malformed envelope.
  EXPECT_EQ(run_onvif(corvane::vision::soap_post(url, "<s:Envelope")).error(), OnvifError::auth_rejected());

  const auto log = device.log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0]["problems"], nlohmann::json({"digest"}));
  EXPECT_EQ(log[1]["problems"], nlohmann::json({"no security header"}));
  EXPECT_EQ(log[2]["problems"], nlohmann::json({"Created outside 5 minutes"}));
  EXPECT_EQ(log[4]["problems"], nlohmann::json({"nonce reused"}));
  EXPECT_EQ(log[5]["problems"], nlohmann::json({"malformed envelope"}));
}

TEST_F(OnvifAgainstDevice, AnswersAreClassified) {
  struct Case {
    const char* name;
    nlohmann::json mode;
    OnvifError error;
  };
  const Case cases[] = {
      {"401 with an empty body", {{"mode", "status"}, {"status", 401}, {"body", ""}}, OnvifError::auth_rejected()},
      {"403", {{"mode", "status"}, {"status", 403}, {"body", "no"}}, OnvifError::auth_rejected()},
      {"500 NotAuthorized fault",
       {{"mode", "fault"}, {"status", 500}, {"subcode", "ter:NotAuthorized"}},
       OnvifError::auth_rejected()},
      {"500 fault with another prefix",
       {{"mode", "fault"}, {"status", 500}, {"subcode", "x:NotAuthorized"}},
       OnvifError::auth_rejected()},
      {"200 with InvalidSecurity",
       {{"mode", "status"}, {"status", 200}, {"body", "<a>wsse:InvalidSecurity</a>"}},
       OnvifError::auth_rejected()},
      {"404", {{"mode", "status"}, {"status", 404}, {"body", "not here"}}, OnvifError::http_status(404)},
      {"500 other fault",
       {{"mode", "fault"}, {"status", 500}, {"subcode", "ter:ActionNotSupported"}},
       OnvifError::http_status(500)},
  };
  for (const auto& c : cases) {
    device.control({{"modes", {{"GetDeviceInformation", c.mode}}}});
    const auto result = info(std::nullopt);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().display();
  }
  device.control({{"modes", {{"GetDeviceInformation", {{"mode", "status"}, {"status", 404}, {"body", ""}}}}}});
  EXPECT_EQ(info(std::nullopt).error().display(),
            "ONVIF 设备返回了错误（HTTP 404）——请检查设备地址、账号密码与 ONVIF 是否已开启");
}

TEST_F(OnvifAgainstDevice, NoAnswerIsUnreachableAndABrokenAnswerIsAReadingFailure) {
  OnvifRequestOptions short_limit;
  short_limit.total_timeout = kShortLimit;
  device.control({{"modes", {{"GetDeviceInformation", {{"mode", "silence"}}}}}});
  EXPECT_EQ(info(std::nullopt, short_limit).error(), OnvifError::unreachable());

  for (const nlohmann::json& mode :
       {nlohmann::json{{"mode", "stall"}}, nlohmann::json{{"mode", "oversize"}, {"bytes", 9 * 1024 * 1024}}}) {
    device.control({{"modes", {{"GetDeviceInformation", mode}}}});
    const auto result = info(std::nullopt, short_limit);
    ASSERT_FALSE(result) << mode.dump();
    EXPECT_EQ(result.error().kind, Kind::kOther) << mode.dump();
    EXPECT_TRUE(result.error().display().starts_with("ONVIF 响应读取失败：")) << result.error().display();
  }

  const std::string closed = "http://127.0.0.1:" + std::to_string(corvane::testing::free_port());
  EXPECT_EQ(run_onvif(corvane::vision::onvif_device_information(closed, std::nullopt)).error(),
            OnvifError::unreachable());
  // Only http and https are spoken.
  EXPECT_EQ(run_onvif(corvane::vision::onvif_device_information("ftp://127.0.0.1:1", std::nullopt)).error(),
            OnvifError::unreachable());
  EXPECT_EQ(OnvifError::unreachable().display(), "ONVIF 请求失败（设备可能不在线）");
}

TEST_F(OnvifAgainstDevice, ProxyVariablesOfTheEnvironmentAreIgnored) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(corvane::testing::free_port());
  corvane::testing::ScopedEnv http_proxy("http_proxy", nowhere.c_str());
  corvane::testing::ScopedEnv all_proxy("ALL_PROXY", nowhere.c_str());
  corvane::testing::ScopedEnv no_proxy("no_proxy", nullptr);
  corvane::testing::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  EXPECT_TRUE(info(std::nullopt));
}

TEST_F(OnvifAgainstDevice, DeviceInformationCases) {
  device.control({{"modes", {{"GetDeviceInformation", {{"mode", "html"}}}}}});
  EXPECT_EQ(info(std::nullopt).error(), OnvifError::other("端口有应答但不是 ONVIF 设备信息"));

  device.control({{"modes", nlohmann::json::object()}, {"device", {{"model", "DS-2CD"}, {"manufacturer", nullptr}}}});
  auto only_model = info(std::nullopt);
  ASSERT_TRUE(only_model) << only_model.error().display();
  EXPECT_EQ(only_model->manufacturer, "");
  EXPECT_EQ(only_model->model, "DS-2CD");
  EXPECT_EQ(only_model->serial_number, "");

  device.control(
      {{"device",
        {{"manufacturer", "  海康 & Co \n"}, {"model", "M"}, {"firmware_version", "V5.7"}, {"serial_number", "X1"}}}});
  auto padded = info(std::nullopt);
  ASSERT_TRUE(padded) << padded.error().display();
  EXPECT_EQ(padded->manufacturer, "海康 &amp; Co");
  EXPECT_EQ(padded->firmware_version, "V5.7");

  // A GBK answer that says so reads as the same texts.
  device.control({{"modes", {{"GetDeviceInformation", {{"mode", "charset"}, {"charset", "gbk"}}}}}});
  auto gbk = info(std::nullopt);
  ASSERT_TRUE(gbk) << gbk.error().display();
  EXPECT_EQ(gbk->manufacturer, "海康 &amp; Co");

  device.control({{"modes", {{"GetDeviceInformation", {{"mode", "status"}, {"status", 401}, {"body", ""}}}}}});
  EXPECT_EQ(info(std::nullopt).error(), OnvifError::auth_rejected());
}

}  // namespace
