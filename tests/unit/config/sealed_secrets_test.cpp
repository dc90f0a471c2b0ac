// Secrets through the TOML codec with the key-file sealer: sealed at rest, opened in memory, and a
// value sealed under another key kept byte for byte.
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_test_util.hpp"
#include "core/base/toml_codec.hpp"
#include "core/config/camera_secrets.hpp"
#include "tests/support/log_capture.hpp"

using corvane::SecretText;
using corvane::config::RtspSecretEntry;
using corvane::testing::read_file;
using corvane::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
namespace codec = corvane::codec;

namespace sealed_test {

struct Edge {
  std::optional<SecretText> claim_token;
  std::optional<SecretText> device_private_key;
};
struct SealedRoot {
  std::vector<RtspSecretEntry> lumetra_rtsp_secrets;
  Edge edge_console;
};

const codec::RecordInfo& describe(codec::Tag<Edge>) {
  static const codec::RecordInfo info = codec::record<Edge>("Edge", codec::kDefault)
                                            .field("claim_token", &Edge::claim_token)
                                            .field("device_private_key", &Edge::device_private_key);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<SealedRoot>) {
  static const codec::RecordInfo info =
      codec::record<SealedRoot>("Root", codec::kDefault)
          .field("lumetra_rtsp_secrets", &SealedRoot::lumetra_rtsp_secrets, codec::kOmitEmpty)
          .field("edge_console", &SealedRoot::edge_console);
  return info;
}

}  // namespace sealed_test

using sealed_test::SealedRoot;

namespace {

const char* kPlainFile = R"(
[[lumetra_rtsp_secrets]]
camera_id = "cam-1"
username = "admin"
password = "Rtsp#Pass-0042"

[edge_console]
claim_token = "claim-7f3a9c"
device_private_key = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIKeyBytes\n-----END PRIVATE KEY-----\n"
)";
const std::vector<std::string> kPlains = {"Rtsp#Pass-0042", "claim-7f3a9c", "MC4CAQAwBQYDK2VwBCIEIKeyBytes"};

}  // namespace

TEST(SealedSecrets, PlainValuesAreSealedOnWriteAndOpenAgain) {
  config_test::TempSealer keys;
  auto root = codec::read_toml<SealedRoot>(kPlainFile, &keys.sealer);
  ASSERT_TRUE(root) << root.error().text;
  ASSERT_EQ(root->lumetra_rtsp_secrets.size(), 1u);
  EXPECT_EQ(root->lumetra_rtsp_secrets[0].password.plain(), "Rtsp#Pass-0042");
  EXPECT_EQ(root->edge_console.claim_token->plain(), "claim-7f3a9c");

  auto text = codec::write_toml(*root, &keys.sealer);
  ASSERT_TRUE(text) << text.error().text;
  for (const auto& plain : kPlains) EXPECT_THAT(*text, Not(HasSubstr(plain)));
  const auto python = config_test::tomllib_read(*text);
  for (const auto& stored : {python["lumetra_rtsp_secrets"][0]["password"], python["edge_console"]["claim_token"],
                             python["edge_console"]["device_private_key"]}) {
    EXPECT_TRUE(stored.get<std::string>().starts_with("sealed:v1:")) << stored;
  }
  auto again = codec::read_toml<SealedRoot>(*text, &keys.sealer);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->lumetra_rtsp_secrets, root->lumetra_rtsp_secrets);
  EXPECT_EQ(again->edge_console.claim_token, root->edge_console.claim_token);
  EXPECT_EQ(again->edge_console.device_private_key, root->edge_console.device_private_key);
}

TEST(SealedSecrets, ValuesSealedUnderAnotherKeyAreKeptAndCountAsMissing) {
  config_test::TempSealer theirs;
  config_test::TempSealer ours;
  auto sealed_text = codec::write_toml(*codec::read_toml<SealedRoot>(kPlainFile, &theirs.sealer), &theirs.sealer);
  ASSERT_TRUE(sealed_text);

  corvane::testing::LogCapture output{std::nullopt, corvane::testing::LogCapture::Streams::capture};
  std::vector<codec::UnopenedSecret> unopened;
  auto root = codec::read_toml<SealedRoot>(*sealed_text, &ours.sealer, &unopened);
  ASSERT_TRUE(root) << root.error().text;
  auto written = codec::write_toml(*root, &ours.sealer);
  output.stop();
  // The reader names what stayed shut to its caller (config's reader logs it); nothing else.
  std::string log = output.output() + output.text();
  for (const auto& secret : unopened) log += secret.path + " " + secret.cause + "\n";

  EXPECT_TRUE(root->lumetra_rtsp_secrets[0].password.is_unopened());
  EXPECT_EQ(root->lumetra_rtsp_secrets[0].password.plain(), std::nullopt);
  EXPECT_EQ(root->edge_console.claim_token->plain(), std::nullopt);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(*written, *sealed_text);

  EXPECT_THAT(log, HasSubstr("lumetra_rtsp_secrets[0].password"));
  EXPECT_THAT(log, HasSubstr("edge_console.claim_token"));
  EXPECT_THAT(log, HasSubstr("edge_console.device_private_key"));
  const auto python = config_test::tomllib_read(*sealed_text);
  for (const auto& plain : kPlains) EXPECT_THAT(log, Not(HasSubstr(plain)));
  EXPECT_THAT(log, Not(HasSubstr(python["edge_console"]["claim_token"].get<std::string>().substr(10, 16))));
}

TEST(SealedSecrets, ABadKeyFileFailsTheWriteAndStaysUntouched) {
  config_test::TempSealer keys;
  std::filesystem::create_directories(keys.sealer.key_file().parent_path());
  write_file(keys.sealer.key_file(), "short key");
  auto root = codec::read_toml<SealedRoot>(kPlainFile, &keys.sealer);
  ASSERT_TRUE(root) << root.error().text;
  auto text = codec::write_toml(*root, &keys.sealer);
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().text, HasSubstr("lumetra_rtsp_secrets[0].password"));
  for (const auto& plain : kPlains) EXPECT_THAT(text.error().text, Not(HasSubstr(plain)));
  EXPECT_EQ(read_file(keys.sealer.key_file()), "short key");
}
