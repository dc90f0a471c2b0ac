// Secrets of config.toml through the store with the account's key file: real libsodium, real files.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_test_util.hpp"
#include "core/config/config_store.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"

using corvane::SecretText;
using corvane::TestClock;
using corvane::platform::SecretSealer;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using namespace corvane::config;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// Complete identity keys, so that loading saves nothing by itself.
const std::string kHub =
    "[hub]\ntoken_salt = \"0123456789abcdef0123456789abcdef\"\npairing_code = \"234567\"\n"
    "hub_id = \"6f1c2a0e-1b2c-4d3e-8f40-5a6b7c8d9e0f\"\n";

// Built from kHub, which must stay defined above it: globals of one source file are initialised in
// the order of their definitions. It holds five plain secrets, three list passwords and two values
// of the edge_console section.
const std::string kPlainSecrets = kHub + R"(
[[lumetra_rtsp_secrets]]
camera_id = "cam-1"
username = "admin"
password = "Lumetra#Pass-11"

[[vision_rtsp_secrets]]
camera_id = "src-1"
password = "Vision#Pass-22"

[edge_console]
claim_token = "claim-7f3a9c55"
device_private_key = "PRIVATE-KEY-BYTES-3c1d"

[[vision_nvr_rtsp_secrets]]
camera_id = "10.0.0.2"
username = "nvr"
password = "Nvr#Pass-33"
)";

// Must match the secrets in the text above. If one were changed there alone, the checks that it
// does not appear in a file or log would pass without testing anything.
const std::vector<std::string> kConfigPlains = {"Lumetra#Pass-11", "Vision#Pass-22", "claim-7f3a9c55",
                                                "PRIVATE-KEY-BYTES-3c1d", "Nvr#Pass-33"};

// The values as they stand in the file, still sealed. The document must hold all five, because
// operator[] on a const JSON value does not add an absent key.
std::vector<std::string> stored_secrets(const nlohmann::ordered_json& doc) {
  return {doc["lumetra_rtsp_secrets"][0]["password"].get<std::string>(),
          doc["vision_rtsp_secrets"][0]["password"].get<std::string>(),
          doc["edge_console"]["claim_token"].get<std::string>(),
          doc["edge_console"]["device_private_key"].get<std::string>(),
          doc["vision_nvr_rtsp_secrets"][0]["password"].get<std::string>()};
}

// Masks off the file type bits: a regular file with st_mode 0100600 gives 0600.
mode_t sealing_mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The order of the members matters. The folder comes first, then the environment variables that
// point into it, and the sealer last, so that for_current_user() already sees the redirected
// paths.
class ConfigSealing : public ::testing::Test {
 protected:
  TempDir temp;
  ScopedEnv appdata{"APPDATA", (temp / "appdata").c_str()};
  ScopedEnv xdg_config{"XDG_CONFIG_HOME", (temp / "xdg-config").c_str()};
  ScopedEnv xdg_data{"XDG_DATA_HOME", (temp / "xdg-data").c_str()};
  ScopedEnv home{"HOME", (temp / "home").c_str()};
  TestClock clock;
  // load_config() and save_config() are given no path; this is where they look with APPDATA set as
  // above.
  fs::path file = temp / "appdata/QuilloryHub/config.toml";
  fs::path key_file = temp / "xdg-data/QuilloryHub/secret.key";
  SecretSealer sealer = SecretSealer::for_current_user();

  void put(const std::string& text) {
    fs::create_directories(file.parent_path());
    write_file(file, text);
  }
};

}  // namespace

TEST_F(ConfigSealing, PlainSecretsAreSealedOnSaveAndReloadEqual) {
  // Checked first, so that the test stops before a save if the key would lie outside the temporary
  // folder.
  ASSERT_EQ(sealer.key_file(), key_file);
  put(kPlainSecrets);
  auto config = load_config(&sealer, clock);
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(config->lumetra_rtsp_secrets[0].password.plain(), "Lumetra#Pass-11");
  EXPECT_EQ(config->edge_console.claim_token->plain(), "claim-7f3a9c55");
  EXPECT_EQ(read_file(file), kPlainSecrets) << "loading a complete file writes nothing";

  ASSERT_TRUE(save_config(*config, &sealer));
  const std::string text = read_file(file);
  for (const auto& plain : kConfigPlains) EXPECT_THAT(text, Not(HasSubstr(plain)));
  for (const auto& stored : stored_secrets(config_test::tomllib_read(text)))
    EXPECT_THAT(stored, StartsWith("sealed:v1:"));
  // No key existed before, so this save made it: 32 bytes, open to the owner alone, in a folder
  // with the same limit.
  EXPECT_EQ(read_file(key_file).size(), 32u);
  EXPECT_EQ(sealing_mode_of(key_file), 0600u);
  EXPECT_EQ(sealing_mode_of(key_file.parent_path()), 0700u);

  auto back = load_config(&sealer, clock);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, *config);
}

TEST_F(ConfigSealing, ValuesSealedForAnotherAccountAreKeptByteForByte) {
  // The same file as another account's hub wrote it.
  const SecretSealer theirs(temp / "other-account/secret.key");
  auto plain = read_hub_config_toml(kPlainSecrets, &theirs);
  ASSERT_TRUE(plain) << plain.error().text;
  auto sealed_text = write_hub_config_toml(*plain, &theirs);
  ASSERT_TRUE(sealed_text) << sealed_text.error().text;
  put(*sealed_text);
  const auto their_stored = stored_secrets(config_test::tomllib_read(*sealed_text));

  // Starts before the load, so that messages from both loading and saving are captured.
  corvane::testing::LogCapture output{std::nullopt, corvane::testing::LogCapture::Streams::capture};
  auto config = load_config(&sealer, clock);
  ASSERT_TRUE(config) << config.error().text;
  // A change outside the secrets, which proves below that the file was really rewritten while the
  // sealed values stayed the same.
  config->hub.display_name = "Desk 4";
  auto saved = save_config(*config, &sealer);
  output.stop();
  const std::string log = output.output() + output.text();
  ASSERT_TRUE(saved) << saved.error().text;

  EXPECT_EQ(config->lumetra_rtsp_secrets[0].password.plain(), std::nullopt);
  EXPECT_EQ(config->vision_nvr_rtsp_secrets[0].password.plain(), std::nullopt);
  EXPECT_EQ(config->edge_console.device_private_key->plain(), std::nullopt);
  EXPECT_EQ(stored_secrets(config_test::tomllib_read(read_file(file))), their_stored);
  EXPECT_THAT(read_file(file), HasSubstr("display_name = \"Desk 4\""));
  EXPECT_FALSE(fs::exists(key_file)) << "nothing was sealed, so no key was made";

  // Each secret that could not be opened must be named in the log by its key path, without its
  // value.
  for (const char* key :
       {"lumetra_rtsp_secrets[0].password", "vision_rtsp_secrets[0].password", "edge_console.claim_token",
        "edge_console.device_private_key", "vision_nvr_rtsp_secrets[0].password"}) {
    EXPECT_THAT(log, HasSubstr(key));
  }
  for (const auto& secret : kConfigPlains) EXPECT_THAT(log, Not(HasSubstr(secret)));
  // "sealed:v1:" is 10 characters long, so this takes the 12 characters after it. Looking for a
  // piece of the value also catches a log line that shows it cut short.
  for (const auto& stored : their_stored) EXPECT_THAT(log, Not(HasSubstr(stored.substr(10, 12))));
}

TEST_F(ConfigSealing, ABadKeyFileFailsTheSaveAndIsNeverReplaced) {
  put(kPlainSecrets);
  auto config = load_config(&sealer, clock);
  ASSERT_TRUE(config) << config.error().text;
  // Two kinds of bad key: a file of 16 bytes instead of 32, and a folder in the place of the file.
  // The second pass first removes what the first one left.
  for (bool folder : {false, true}) {
    fs::remove_all(key_file);
    fs::create_directories(key_file.parent_path());
    if (folder) {
      fs::create_directory(key_file);
    } else {
      write_file(key_file, std::string(16, 'k'));
    }
    auto saved = save_config(*config, &sealer);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().text, StartsWith("序列化配置失败: "));
    for (const auto& plain : kConfigPlains) EXPECT_THAT(saved.error().text, Not(HasSubstr(plain)));
    // A save that fails at sealing leaves the earlier config.toml as it was.
    EXPECT_EQ(read_file(file), kPlainSecrets);
    if (folder) {
      EXPECT_TRUE(fs::is_directory(key_file));
    } else {
      EXPECT_EQ(read_file(key_file), std::string(16, 'k'));
    }
  }
}
