/*
 * Checks three lookups that feed on loosely formed input: the stored RTSP login for a host, the
 * login carried by a job, and the code in a reply. Each test runs a table of inputs through one
 * function and prints the input when a row fails. The common rule is that unusable input yields an
 * empty result, not an error or a converted value.
 */
#include "core/vision/discovery/recorder_claim.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/hub_config.hpp"

namespace corvane::vision::discovery {
namespace {

using nlohmann::json;

TEST(FindNvrRtspSecret, MatchesTheNormalisedHostAgainstStoredKeys) {
  config::HubConfig config;
  EXPECT_FALSE(find_nvr_rtsp_secret(config, "192.168.1.20").has_value());
  // The host is normalised but the stored keys are not. "NVR.local" is looked up as "nvr.local",
  // passes over the entry "upper" and finds "lower".
  config.vision_nvr_rtsp_secrets = {
      {"NVR.local", "upper", SecretText("p0")},  // stored as written, so never matched
      {"192.168.1.20", "first", SecretText("p1")},
      {"nvr.local", "lower", SecretText("p2")},
      {"192.168.1.20", "second", SecretText("p3")},
  };
  const struct {
    const char* host;
    const char* username;  // nullptr: no entry
  } cases[] = {
      {"  192.168.1.20\t", "first"},  // first match wins
      {"\u3000192.168.1.20\u00a0", "first"},
      {"NVR.local", "lower"},
      {"nvr.local", "lower"},
      {"192.168.1.2", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto entry = find_nvr_rtsp_secret(config, c.host);
    if (c.username == nullptr) {
      EXPECT_FALSE(entry.has_value()) << c.host;
    } else {
      ASSERT_TRUE(entry.has_value()) << c.host;
      EXPECT_EQ(entry->username, c.username) << c.host;
    }
  }
}

TEST(JobCredentials, BothTextsPresentAndNotEmpty) {
  // Values are taken as they stand: " admin " keeps its spaces and a password of one space counts
  // as present. Only a zero-length text, a missing member or another JSON type, such as the number
  // 7, gives no login.
  const struct {
    const char* job;
    std::optional<config::CameraLogin> login;
  } cases[] = {
      {R"({"credentials": {"username": "admin", "password": "pw"}})", config::CameraLogin{"admin", "pw"}},
      {R"({"credentials": {"username": "admin", "password": " "}})", config::CameraLogin{"admin", " "}},
      {R"({"credentials": {"username": " admin ", "password": "pw", "extra": 1}})",
       config::CameraLogin{" admin ", "pw"}},
      {R"({"credentials": {"username": "admin", "password": ""}})", std::nullopt},
      {R"({"credentials": {"username": "", "password": "pw"}})", std::nullopt},
      {R"({"credentials": {"username": "admin"}})", std::nullopt},
      {R"({"credentials": {"username": "admin", "password": 7}})", std::nullopt},
      {R"({"credentials": {"username": null, "password": "pw"}})", std::nullopt},
      {R"({"credentials": "admin:pw"})", std::nullopt},
      {R"({"credentials": null})", std::nullopt},
      {R"({"credentials": ["admin", "pw"]})", std::nullopt},
      {R"({"id": "job-1"})", std::nullopt},
      {R"("credentials")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(job_credentials(json::parse(c.job)), c.login) << c.job;
}

TEST(ReplyCode, OnlyAStringCodeOfAnObject) {
  // An empty result stands for no code, so a reply with an empty code and one without any look the
  // same to the caller. The number 409 is not turned into text.
  const struct {
    const char* body;
    const char* code;
  } cases[] = {
      {R"({"ok": false, "code": "JOB_FENCED"})", "JOB_FENCED"},
      {R"({"code": ""})", ""},
      {R"({"code": 409})", ""},
      {R"({"code": null})", ""},
      {R"({"error": "x"})", ""},
      {R"(["code"])", ""},
      {R"("JOB_FENCED")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_code(json::parse(c.body)), c.code) << c.body;
}

}  // namespace
}  // namespace corvane::vision::discovery
