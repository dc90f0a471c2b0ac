/*
 * Runs load, save, repair and pairing-code rotation of the hub configuration against real files in
 * a temporary directory. The fixture points the environment variables that select the folder into
 * that directory, so a fixture test starts without a config.toml. A typical test puts text in
 * place, loads it, then compares the returned HubConfig with the bytes, folder listing or
 * permission bits on disk. The test clock makes generated timestamps predictable, and an unchanged
 * inode shows that the file was not replaced. Failures are told apart by the leading text of their
 * error message.
 */
#include "core/config/config_store.hpp"

#include <regex>
#include <set>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/instant.hpp"
#include "core/env/brand.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"

using corvane::SecretText;
using corvane::TestClock;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using namespace corvane::config;
namespace fs = std::filesystem;

namespace {

class StoreTestSealer final : public corvane::codec::Sealer {
 public:
  bool is_sealed(std::string_view stored) const override { return stored.starts_with("sealed:"); }
  corvane::Result<std::string> seal(std::string_view plain) const override {
    return "sealed:" + std::string(plain.rbegin(), plain.rend());
  }
  corvane::Result<std::string> unseal(std::string_view sealed) const override {
    // Drops the seven characters of "sealed:". The argument must already have passed is_sealed,
    // since removing more characters than the view holds is undefined.
    sealed.remove_prefix(7);
    return std::string(sealed.rbegin(), sealed.rend());
  }
};

// Every test gets its own APPDATA, and XDG_CONFIG_HOME and HOME that point elsewhere.
class ConfigStore : public ::testing::Test {
 protected:
  // Declared first because the members below build their paths from it. Members are destroyed in
  // reverse order, so the directory also outlives the environment overrides.
  TempDir temp;
  ScopedEnv appdata{"APPDATA", (temp / "appdata").c_str()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", (temp / "xdg").c_str()};
  ScopedEnv home{"HOME", (temp / "home").c_str()};
  TestClock clock;
  fs::path dir = temp / "appdata" / "QuilloryHub";
  fs::path file = dir / "config.toml";

  // Loads without a sealer. A failed load is recorded but does not stop the test, which goes on
  // with a default HubConfig, so later mismatches may only be consequences of the first failure.
  HubConfig load_ok() {
    auto config = load_config(nullptr, clock);
    EXPECT_TRUE(config) << config.error().text;
    return config ? *config : HubConfig{};
  }

  void put(const std::string& text) {
    fs::create_directories(dir);
    write_file(file, text);
  }

  // Lists hidden entries too, so a comparison with {"config.toml"} also proves that no temporary
  // dot file stayed behind.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
    return out;
  }
};

// A save goes through a temporary file and a rename, which gives config.toml another inode. Equal
// inodes before and after a call therefore mean that no save happened, even one with identical
// bytes.
ino_t inode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// The mask removes the file type bits from st_mode, leaving permissions plus setuid, setgid and
// sticky, so the result compares directly with 0600 or 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

const std::regex kSalt("^[0-9a-f]{32}$");
// Pairing codes use the digits 2 to 9 only, so 0 or 1 anywhere is a failure.
const std::regex kCode("^[2-9]{6}$");
// The fixed 4 is the UUID version and [89ab] the variant, so only random-type UUIDs in lower case
// match.
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

}  // namespace

TEST_F(ConfigStore, FirstRunCreatesPrivateFileAndSecondLoadKeepsIt) {
  const HubConfig first = load_ok();
  EXPECT_TRUE(std::regex_match(first.hub.token_salt, kSalt)) << first.hub.token_salt;
  EXPECT_TRUE(std::regex_match(first.hub.pairing_code, kCode)) << first.hub.pairing_code;
  EXPECT_TRUE(std::regex_match(first.hub.hub_id, kUuid)) << first.hub.hub_id;
  EXPECT_EQ(first.hub.pairing_code_rotated_at, clock.wall_now());
  EXPECT_EQ(first.format_version, 0u);
  EXPECT_TRUE(first.hub.debug_logging);
  EXPECT_FALSE(first.hub.setup_done);
  EXPECT_FALSE(first.hub.pairing_code_prev);
  EXPECT_FALSE(first.live_debug_last_effective);

  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  const std::string text = read_file(file);
  EXPECT_NE(text.find("token_salt = \"" + first.hub.token_salt + "\"\n"), std::string::npos) << text;
  // The text form of the test clock's starting time; it changes if that start does.
  EXPECT_NE(text.find("pairing_code_rotated_at = \"2023-11-14T22:13:20Z\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("debug_logging = true\n"), std::string::npos) << text;
  EXPECT_EQ(names(), std::set<std::string>{"config.toml"});

  const ino_t inode = inode_of(file);
  // With the clock an hour ahead, a second load that generated anything again would show a
  // different rotation time. Equal records, inode and text together prove that the load only read.
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(load_ok(), first);
  EXPECT_EQ(inode_of(file), inode);
  EXPECT_EQ(read_file(file), text);
}

TEST_F(ConfigStore, EmptyFileActsAsFirstRun) {
  put("");
  const HubConfig config = load_ok();
  EXPECT_TRUE(std::regex_match(config.hub.token_salt, kSalt));
  EXPECT_TRUE(std::regex_match(config.hub.pairing_code, kCode));
  EXPECT_TRUE(std::regex_match(config.hub.hub_id, kUuid));
  EXPECT_EQ(config.hub.pairing_code_rotated_at, clock.wall_now());
  // Parses the file directly, without the repair step of load_config. Equality therefore shows
  // that the generated values reached the disk and not just the returned record.
  auto reread = read_hub_config_toml(read_file(file), nullptr);
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, config);
  EXPECT_EQ(mode_of(file), 0600u);
}

// Repair works key by key. The empty pairing_code gets a new code and a new rotation time, while
// the previous code and its expiry stay, although 2020 lies before the test clock's time. A hub_id
// of one space is not empty and is kept.
TEST_F(ConfigStore, RepairsOnlyTheEmptyKeys) {
  put("[hub]\n"
      "token_salt = \"s\"\n"
      "pairing_code = \"\"\n"
      "pairing_code_prev = \"222222\"\n"
      "pairing_code_prev_expires_at = \"2020-01-01T00:00:00Z\"\n"
      "pairing_code_rotated_at = \"2019-01-01T00:00:00Z\"\n"
      "hub_id = \" \"\n");
  const HubConfig config = load_ok();
  EXPECT_EQ(config.hub.token_salt, "s");
  EXPECT_EQ(config.hub.hub_id, " ");
  EXPECT_TRUE(std::regex_match(config.hub.pairing_code, kCode));
  EXPECT_EQ(config.hub.pairing_code_rotated_at, clock.wall_now());
  EXPECT_EQ(config.hub.pairing_code_prev, "222222");
  EXPECT_EQ(config.hub.pairing_code_prev_expires_at, *corvane::parse_rfc3339("2020-01-01T00:00:00Z"));
  EXPECT_NE(read_file(file).find("pairing_code = \"" + config.hub.pairing_code + "\""), std::string::npos);
}

TEST_F(ConfigStore, CompleteFileIsNotWritten) {
  // The comment line is the detector here: the writer does not preserve comments, so any save
  // would change the text. The missing pairing_code_rotated_at must not count as something to
  // repair.
  const std::string text =
      "# a comment the hub would drop at its next save\n"
      "[hub]\ntoken_salt = \"s\"\npairing_code = \"234567\"\nhub_id = \"h\"\n";
  put(text);
  const HubConfig config = load_ok();
  EXPECT_FALSE(config.hub.pairing_code_rotated_at);
  EXPECT_EQ(read_file(file), text);
}

TEST_F(ConfigStore, FolderFollowsTheEnvironment) {
  const fs::path base = temp.path();
  struct Case {
    const char* appdata;
    const char* xdg;
    fs::path expected;
  };
  // These strings must outlive the case table, which stores only their c_str() pointers.
  const std::string appdata = (base / "a").string();
  const std::string xdg = (base / "x").string();
  const std::vector<Case> cases = {
      {appdata.c_str(), xdg.c_str(), base / "a" / "QuilloryHub"},
      {nullptr, xdg.c_str(), base / "x" / "QuilloryHub"},
      {nullptr, nullptr, base / "home" / ".config" / "QuilloryHub"},
      {"", "", base / "home" / ".config" / "QuilloryHub"},
      {"relative", "relative", base / "home" / ".config" / "QuilloryHub"},
      {"/bad\xff", xdg.c_str(), base / "x" / "QuilloryHub"},
  };
  // The order is APPDATA, then XDG_CONFIG_HOME, then .config under HOME. A value that is unset,
  // empty or relative is passed over, and so is "/bad\xff", which is absolute but not valid UTF-8.
  for (const auto& c : cases) {
    ScopedEnv a("APPDATA", c.appdata);
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
    auto dir_now = config_dir();
    ASSERT_TRUE(dir_now);
    EXPECT_EQ(*dir_now, c.expected);
    EXPECT_EQ(*config_path(), c.expected / "config.toml");
  }
}

TEST_F(ConfigStore, WithoutAppdataTheFileLandsUnderXdgThenHome) {
  {
    ScopedEnv a("APPDATA", nullptr);
    load_ok();
    EXPECT_TRUE(fs::exists(temp / "xdg" / "QuilloryHub" / "config.toml"));
    // Created after the first load, so that load still sees XDG_CONFIG_HOME and only the second
    // one falls through to HOME.
    ScopedEnv x("XDG_CONFIG_HOME", nullptr);
    load_ok();
    EXPECT_TRUE(fs::exists(temp / "home" / ".config" / "QuilloryHub" / "config.toml"));
    EXPECT_EQ(mode_of(temp / "home" / ".config" / "QuilloryHub"), 0700u);
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ConfigStore, FailedLoadsLeaveTheFileAlone) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  // All but the last text fail in parsing, among them an unquoted datetime where a string is due,
  // ports outside 0 to 65535 and a float port. In the last one \xc3 opens a two-byte UTF-8
  // sequence that \x28 cannot continue, so it fails earlier, as a read error.
  const std::vector<Case> cases = {
      {"[hub]\npairing_code_rotated_at = 2024-05-01T08:30:00Z\n", "解析配置失败: "},
      {"[hub]\nsetup_done = \"true\"\n", "解析配置失败: "},
      {"[edge_console]\nport = 70000\n", "解析配置失败: "},
      {"[edge_console]\nport = -1\n", "解析配置失败: "},
      {"[standalone]\nlan_retrieval_port = 18444.0\n", "解析配置失败: "},
      {"[hub\n", "解析配置失败: "},
      {"[hub]\ndisplay_name = \"\xc3\x28\"\n", "读取配置失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    auto config = load_config(nullptr, clock);
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().text.starts_with(c.prefix)) << config.error().text;
    // Only parse errors carry a position; invalid UTF-8 is reported without one.
    if (c.prefix == "解析配置失败: ") EXPECT_NE(config.error().text.find(" line "), std::string::npos);
    EXPECT_EQ(read_file(file), c.text);
    EXPECT_EQ(names(), std::set<std::string>{"config.toml"});
  }
}

TEST_F(ConfigStore, FolderBlockedByAFile) {
  fs::create_directories(dir.parent_path());
  // A regular file now occupies the folder's path, so creating the folder must fail for load and
  // save alike, and neither may delete the obstacle.
  write_file(dir, "not a folder");
  auto config = load_config(nullptr, clock);
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().text.starts_with("创建配置目录失败: ")) << config.error().text;
  auto saved = save_config(HubConfig{}, nullptr);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text.starts_with("创建配置目录失败: ")) << saved.error().text;
  EXPECT_EQ(read_file(dir), "not a folder");
}

TEST_F(ConfigStore, RepairOnAnUnwritableTargetFailsAndKeepsTheFile) {
  // The missing pairing_code forces load_config to write; a complete file would load without ever
  // meeting the size limit.
  const std::string text = "[hub]\ntoken_salt = \"s\"\nhub_id = \"h\"\n";
  put(text);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The size limit applies to a whole process, so the load runs in a child and the parent can
  // still write files afterwards.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Any write beyond one byte now fails with EFBIG, as root too.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1, 1};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto config = load_config(nullptr, clock);
    const std::string out = config ? "loaded" : config.error().text;
    // The limit covers regular files and not pipes, so the full message still reaches the parent.
    [[maybe_unused]] auto n = write(fds[1], out.data(), out.size());
    // Skips destructors and exit handlers, so the child does not tear down the fixture or test run
    // it shares with the parent.
    _exit(0);
  }
  // Unless the parent closes its own write end, read never reports end of file and the loop below
  // hangs.
  close(fds[1]);
  std::string out;
  char buffer[512];
  while (true) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(out.starts_with("写入配置失败: ")) << out;
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(names(), std::set<std::string>{"config.toml"});
}

TEST_F(ConfigStore, SaveNarrowsAnOpenFolderAndSealsSecrets) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  HubConfig config = load_ok();
  config.edge_console.claim_token = SecretText("claim-secret");
  const StoreTestSealer sealer;
  ASSERT_TRUE(save_config(config, &sealer));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_file(file).find("claim-secret"), std::string::npos);
  auto back = load_config(&sealer, clock);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, config);

  // Without a sealer the secret is not written, and the file keeps its old content.
  const std::string before = read_file(file);
  // The refusal comes from serialising, before config.toml is touched, so the sealed copy from the
  // earlier save survives.
  auto refused = save_config(config, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("序列化配置失败: ")) << refused.error().text;
  EXPECT_EQ(read_file(file), before);
}

TEST_F(ConfigStore, BuildBrandIsWrittenOnlyWhenItDiffers) {
  const std::string build = std::string(corvane::env::build_brand_id());
  HubConfig config = load_ok();
  // Covers a brand that is absent and one that differs. The conditional picks "quessel" when the
  // build itself is "tavrin", so the stored value never equals the build's.
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>(), std::optional<std::string>(build == "tavrin" ? "quessel" : "tavrin")}) {
    config.hub.brand = stored;
    ASSERT_TRUE(save_config(config, nullptr));
    // The return value is an optional warning, so false means success. The call also updates
    // config.hub.brand in place.
    EXPECT_FALSE(write_build_brand(config, nullptr));
    EXPECT_EQ(config.hub.brand, build);
    EXPECT_EQ(load_ok().hub.brand, build);
  }

  const ino_t inode = inode_of(file);
  const std::string text = read_file(file);
  EXPECT_FALSE(write_build_brand(config, nullptr));
  EXPECT_EQ(inode_of(file), inode);
  EXPECT_EQ(read_file(file), text);

  // A failed save is a warning for the caller's log.
  config.hub.brand = "ombrak";
  // Puts a regular file where the folder was, which makes the save inside write_build_brand fail.
  // The warning then carries the save's own error after its prefix.
  fs::remove_all(dir);
  write_file(dir, "blocked");
  auto warning = write_build_brand(config, nullptr);
  ASSERT_TRUE(warning);
  EXPECT_TRUE(warning->starts_with("写入品牌标识失败（不影响启动）: 创建配置目录失败: ")) << *warning;
}

TEST(TokenSalt, IsFreshLowerCaseHex) {
  const std::string a = generate_token_salt();
  EXPECT_TRUE(std::regex_match(a, kSalt)) << a;
  // With 128 random bits, two equal salts in a row would point to a fixed or reused seed rather
  // than chance.
  EXPECT_NE(a, generate_token_salt());
}

TEST_F(ConfigStore, SaveRemovesTheTemporaryFileOfAKilledSave) {
  HubConfig config = load_ok();
  // A save killed between creating its temporary file and the rename left this behind.
  write_file(dir / ".config.toml.tmp-00112233aabb", "format_version = 0\n[hub]\ntoken_sa");
  ASSERT_TRUE(save_config(config, nullptr));
  EXPECT_EQ(names(), (std::set<std::string>{"config.toml"}));
  EXPECT_EQ(load_ok(), config);
}

TEST(PairingCode, RotationKeepsOnlyTheLastPreviousCode) {
  const auto first = *corvane::parse_rfc3339("2024-05-01T08:00:00Z");
  const auto second = *corvane::parse_rfc3339("2024-05-01T09:30:00Z");
  HubSection hub;
  hub.pairing_code = "234567";

  // The return value is the code being replaced, which also moves into pairing_code_prev.
  EXPECT_EQ(rotate_pairing_code(hub, first), "234567");
  const std::string after_first = hub.pairing_code;
  EXPECT_EQ(hub.pairing_code_prev, "234567");
  // The second rotation overwrites "234567" as the previous code, so just one old code is
  // remembered. Its expiry counts from this rotation: 09:30 plus 86,400 seconds is 09:30 on the
  // next day.
  EXPECT_EQ(rotate_pairing_code(hub, second), after_first);
  EXPECT_EQ(hub.pairing_code_prev, after_first);
  EXPECT_EQ(hub.pairing_code_prev_expires_at, second + std::chrono::seconds(86'400));
  EXPECT_EQ(corvane::format_rfc3339(*hub.pairing_code_prev_expires_at), "2024-05-02T09:30:00Z");
  EXPECT_EQ(hub.pairing_code_rotated_at, second);
  EXPECT_EQ(hub.pairing_code.size(), 6u);
  EXPECT_EQ(hub.pairing_code.find_first_not_of("23456789"), std::string::npos);
}

TEST(PairingCode, EmptyCodeIsNotRotated) {
  HubSection hub;
  // A previous code is set so that the comparison would notice if the refused rotation had moved
  // the empty code over it.
  hub.pairing_code_prev = "222222";
  const auto before = hub;
  EXPECT_FALSE(rotate_pairing_code(hub, *corvane::parse_rfc3339("2024-05-01T08:00:00Z")));
  EXPECT_EQ(hub, before);
}
