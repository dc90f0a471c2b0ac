/*
 * Checks how confirm targets are read from a station folder and how a target becomes a command
 * address. The loading tests write config.toml and bindings.toml into a temporary folder, call
 * load_confirm_targets with an owner uid and compare the result. The anon key from the
 * configuration is needed in either case; complete binding entries then supply the targets, and
 * the configuration's own coordinates stand in when there are none. The address tests build a
 * target by hand and check which hosts, command ids and row ids confirm_command_url accepts or
 * escapes.
 */
#include "updater-service/station_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace corvane::update_service {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// What a target reads as, for the table: "api_base|hub_row_id|device_token_hash|anon_key".
std::vector<std::string> summary(const std::vector<ConfirmTarget>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets)
    out.push_back(t.api_base + "|" + t.hub_row_id + "|" + t.device_token_hash + "|" + t.anon_key);
  return out;
}

// The blanks around the anon key and the slash ending api_base are deliberate: the expected target
// holds "anon" and an address with no final slash.
constexpr const char* kConfig = R"(
[hub]
token_hash = "cfg-hash"
setup_done = true
lan_mode = false
[cloud]
supabase_anon_key = " anon "
hub_row_id = "cfg-row"
api_base = "https://hub-api.quillory.example/"
heartbeat = 30
[[printers]]
name = "p"
dpi = 203
[dimensioning]
enabled = true
)";

// The second entry shows what gets trimmed: api_base loses its blanks and all three slashes, while
// the row id keeps its blanks and is expected as " row-b ".
constexpr const char* kTwoBindings = R"(
[[entries]]
local_key = "a"
hub_row_id = "row-a"
device_token_hash = "hash-a"
api_base = "https://a.quillory.example"
state = "active"
[[entries]]
hub_row_id = " row-b "
device_token_hash = "hash-b"
api_base = "  https://x.tavrin.example/// "
)";

TEST(StationFiles, TargetsFromBindingsOrTheConfigurationFallback) {
  const auto uid = ::geteuid();
  const std::vector<std::string> fallback = {"https://hub-api.quillory.example|cfg-row|cfg-hash|anon"};
  // The first four cases have usable bindings but no usable anon key, so they give nothing. The
  // incomplete entries lack a hash, have an empty row id, or have an api_base of " / " that trims
  // to nothing. A numeric row id or a bad byte discards the whole bindings file, including its two
  // good entries.
  const struct {
    const char* name;
    std::optional<std::string> config;    // none: no file
    std::optional<std::string> bindings;  // none: no file
    std::vector<std::string> targets;
  } cases[] = {
      {"no config.toml", std::nullopt, kTwoBindings, {}},
      {"anon key of blanks", std::string("[cloud]\nsupabase_anon_key = \"  \"\n"), kTwoBindings, {}},
      {"anon key a number", std::string("[cloud]\nsupabase_anon_key = 7\n"), kTwoBindings, {}},
      {"config not TOML", std::string("[cloud\n"), kTwoBindings, {}},
      {"config only, no bindings", kConfig, std::nullopt, fallback},
      {"two complete entries in file order",
       kConfig,
       kTwoBindings,
       {"https://a.quillory.example|row-a|hash-a|anon", "https://x.tavrin.example| row-b |hash-b|anon"}},
      {"incomplete entries fall back", kConfig,
       std::string(
           "[[entries]]\nhub_row_id = \"r\"\napi_base = \"https://a.quillory.example\"\n"
           "[[entries]]\nhub_row_id = \"\"\ndevice_token_hash = \"h\"\napi_base = \"https://a.quillory.example\"\n"
           "[[entries]]\nhub_row_id = \"r\"\ndevice_token_hash = \"h\"\napi_base = \" / \"\n"),
       fallback},
      {"a row id that is a number empties bindings", kConfig,
       std::string(kTwoBindings) + "[[entries]]\nhub_row_id = 5\ndevice_token_hash = \"h\"\n", fallback},
      {"bindings not UTF-8", kConfig, std::string(kTwoBindings) + "# \xff\n", fallback},
      {"config without its own coordinates",
       std::string("[cloud]\nsupabase_anon_key = \"k\"\napi_base = \"https://q.quillory.example\"\n"),
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A file is written only when the case has one, so a missing file is tested as missing and not
    // as empty.
    if (c.config) write_file(dir / "config.toml", *c.config);
    if (c.bindings) write_file(dir / "bindings.toml", *c.bindings);
    EXPECT_EQ(summary(load_confirm_targets(dir.path(), uid)), c.targets);
  }
}

TEST(StationFiles, OnlyRegularFilesOfTheCallerAreRead) {
  const auto uid = ::geteuid();
  {
    // Without an anon key the bindings are not opened: a folder in their place changes nothing.
    TempDir dir;
    fs::create_directory(dir / "bindings.toml");
    EXPECT_TRUE(load_confirm_targets(dir.path(), uid).empty());
    write_file(dir / "config.toml", kConfig);
    EXPECT_EQ(load_confirm_targets(dir.path(), uid).size(), 1u);  // the folder reads as no bindings
  }
  {
    TempDir dir, elsewhere;
    write_file(elsewhere / "config.toml", kConfig);
    // The link's target is valid and belongs to the same user, so the refusal comes from the link
    // itself.
    fs::create_symlink(elsewhere / "config.toml", dir / "config.toml");
    EXPECT_TRUE(load_confirm_targets(dir.path(), uid).empty());
  }
  {
    TempDir dir;
    // The padding sits in a TOML comment and the file still parses. Its length exceeds
    // kMaxStationFileBytes by the size of kConfig and a few characters, so size alone causes the
    // refusal.
    write_file(dir / "config.toml", std::string(kConfig) + "# " + std::string(kMaxStationFileBytes, 'x') + "\n");
    EXPECT_TRUE(load_confirm_targets(dir.path(), uid).empty());
  }
  {
    TempDir dir;
    write_file(dir / "config.toml", kConfig);
    EXPECT_TRUE(load_confirm_targets(dir.path(), uid + 1).empty());  // another user's file
    // Giving a file to another uid needs root, so this part runs only there.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((dir / "config.toml").c_str(), 4242, 4242), 0);
      // Uid 0 gets no exception: the owner must equal the uid passed in, even when root could read
      // the file. The next check passes 4242 and gets the fallback target.
      EXPECT_TRUE(load_confirm_targets(dir.path(), 0).empty());
      EXPECT_EQ(load_confirm_targets(dir.path(), 4242).size(), 1u);
    }
  }
}

TEST(ConfirmCommandUrl, OnlyBrandHostsAndPlainIdsMakeAnAddress) {
  // Hosts must match a brand name or its subdomain, so a brand name followed by another domain
  // fails. User info, a query, a fragment or an upper-case scheme is refused as well. Plain http
  // and loopback hosts pass only with allow_loopback, and even then the port must be numeric: 8443
  // passes, 80a does not.
  const struct {
    const char* api_base;
    const char* command_id;
    bool allow_loopback;
    const char* url;  // empty: none
  } cases[] = {
      {"https://quillory.example", "cmd-1_A", false,
       "https://quillory.example/api/corvanes/row-1/upgrade-commands/cmd-1_A"},
      {"https://hub-api.tavrin.example/v2", "c", false,
       "https://hub-api.tavrin.example/v2/api/corvanes/row-1/upgrade-commands/c"},
      {"https://quillory.example", "a/b", false, ""},
      {"https://quillory.example", "a b", false, ""},
      {"https://quillory.example", "", false, ""},
      {"https://evil.example", "c", false, ""},
      {"https://quillory.example.evil.example", "c", false, ""},
      {"https://user@quillory.example", "c", false, ""},
      {"https://quillory.example?x=1", "c", false, ""},
      {"https://quillory.example#x", "c", false, ""},
      {"HTTPS://quillory.example", "c", false, ""},
      {"http://quillory.example", "c", false, ""},
      {"ftp://quillory.example", "c", false, ""},
      {"http://localhost:8443", "c", false, ""},
      {"http://localhost:8443", "c", true, "http://localhost:8443/api/corvanes/row-1/upgrade-commands/c"},
      {"https://127.0.0.1:9000/base", "c", true, "https://127.0.0.1:9000/base/api/corvanes/row-1/upgrade-commands/c"},
      {"http://127.0.0.1.evil.example", "c", true, ""},
      {"http://localhost:80a", "c", true, ""},
      {"http://u@127.0.0.1:80/p", "c", true, ""},
  };
  for (const auto& c : cases) {
    ConfirmTarget target{c.api_base, "row-1", "hash", "anon"};
    const auto url = confirm_command_url(target, c.command_id, c.allow_loopback);
    EXPECT_EQ(url.value_or(""), c.url) << c.api_base << " " << c.command_id;
  }
  // A row id from the caller's file stays one path segment.
  ConfirmTarget odd{"https://quillory.example", "../admin?x", "h", "k"};
  // The slash becomes %2F and the question mark %3F. The dots stay, but "..%2Fadmin%3Fx" is no
  // longer a parent step, so the path keeps its shape.
  EXPECT_EQ(confirm_command_url(odd, "c", false),
            "https://quillory.example/api/corvanes/..%2Fadmin%3Fx/upgrade-commands/c");
}

}  // namespace
}  // namespace corvane::update_service
