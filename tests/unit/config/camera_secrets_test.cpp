/*
 * Checks how camera credentials and camera identities are kept in the configuration, first as TOML
 * text and then as lists in memory. The CameraLists tests send a small Root record through the
 * codec with one sealer for both directions, so passwords written sealed can be opened again on
 * reading. The later tests mostly fill a HubConfig by hand and call the lookup, set, remove and
 * has functions on it, comparing the lists before and after. The last test settles which camera id
 * a request means and how it compares with the configured one.
 */
#include "core/config/camera_secrets.hpp"

#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config_test_util.hpp"
#include "core/base/toml_codec.hpp"
#include "core/config/hub_config.hpp"

using corvane::SecretText;
using corvane::config::CameraIdentityEntry;
using corvane::config::RtspSecretEntry;
using ::testing::HasSubstr;
namespace codec = corvane::codec;

namespace secrets_test {

// The four camera lists in their order among the root keys, with a section between them.
struct Root {
  std::vector<RtspSecretEntry> lumetra_rtsp_secrets;
  // A plain value among the lists. It is written even when false, whereas an empty list is
  // dropped, so the text of a default Root is "vision = false".
  bool vision = false;
  std::vector<RtspSecretEntry> vision_rtsp_secrets;
  std::vector<RtspSecretEntry> vision_nvr_rtsp_secrets;
  std::vector<CameraIdentityEntry> camera_identity_map;
};

// Stays in the namespace of Root, so that argument-dependent lookup on Tag<Root> can find it. The
// order of the field() calls is the order of the keys in the written text, which the tests below
// compare exactly. kDefault lets a key be absent on reading, and kOmitEmpty drops empty lists on
// writing.
const codec::RecordInfo& describe(codec::Tag<Root>) {
  static const codec::RecordInfo info = codec::record<Root>("Root", codec::kDefault | codec::kOmitEmpty)
                                            .field("lumetra_rtsp_secrets", &Root::lumetra_rtsp_secrets)
                                            .field("vision", &Root::vision)
                                            .field("vision_rtsp_secrets", &Root::vision_rtsp_secrets)
                                            .field("vision_nvr_rtsp_secrets", &Root::vision_nvr_rtsp_secrets)
                                            .field("camera_identity_map", &Root::camera_identity_map);
  return info;
}

}  // namespace secrets_test

using secrets_test::Root;

namespace {

class CameraLists : public ::testing::Test {
 protected:
  // A failed read is noted as a test failure and yields an empty Root, so the caller can go on
  // without touching a value that is not there.
  Root read_ok(const std::string& text) {
    auto root = codec::read_toml<Root>(text, &keys_.sealer);
    EXPECT_TRUE(root) << root.error().text;
    return root ? *root : Root{};
  }
  // An unexpected success gives empty text, which then also fails the caller's comparison with the
  // expected message.
  std::string read_error(const std::string& text) {
    auto root = codec::read_toml<Root>(text, &keys_.sealer);
    EXPECT_FALSE(root) << text;
    return root ? std::string() : root.error().text;
  }
  std::string written(const Root& root) {
    auto text = codec::write_toml(root, &keys_.sealer);
    EXPECT_TRUE(text) << text.error().text;
    return text ? *text : std::string();
  }

  // One sealer per test, shared by reading and writing. Reading back what written() returned
  // depends on this, since another key would leave the passwords unopened.
  config_test::TempSealer keys_;
};

}  // namespace

TEST_F(CameraLists, EmptyListsAreLeftOut) {
  const Root root = read_ok("vision = true\n");
  EXPECT_TRUE(root.lumetra_rtsp_secrets.empty());
  EXPECT_TRUE(root.vision_rtsp_secrets.empty());
  EXPECT_TRUE(root.vision_nvr_rtsp_secrets.empty());
  EXPECT_TRUE(root.camera_identity_map.empty());
  EXPECT_EQ(written(root), "vision = true\n");
  // A list given as [] and a list not given at all end up the same, so writing drops the two
  // explicit empty lists.
  EXPECT_EQ(written(read_ok("lumetra_rtsp_secrets = []\ncamera_identity_map = []\nvision = true\n")),
            "vision = true\n");
}

TEST_F(CameraLists, IdentityEntries) {
  const Root root = read_ok(R"(
[[camera_identity_map]]
descriptor = "usb-046d:0825"
label = "C270"
local_key = "map:0b5c1e7e-3a0c-4f7e-9d55-1c2f9a0e6b11"

[[camera_identity_map]]
descriptor = "usb-046d:0825"
port_path = "1-2.3"
label = "C270"
local_key = "map:dup"
capability_override = ""
)");
  ASSERT_EQ(root.camera_identity_map.size(), 2u);
  // The first entry has no port_path and no capability_override, and the two differ: port_path
  // becomes empty text, while the override stays nullopt.
  EXPECT_EQ(
      root.camera_identity_map[0],
      (CameraIdentityEntry{"usb-046d:0825", "", "C270", "map:0b5c1e7e-3a0c-4f7e-9d55-1c2f9a0e6b11", std::nullopt}));
  // An override that is present but empty is kept apart from an absent one. In the text below, the
  // second entry therefore has a capability_override line and the first has none, although both
  // have a port_path line.
  EXPECT_EQ(root.camera_identity_map[1].capability_override, std::optional<std::string>(""));
  const std::string text = written(root);
  EXPECT_EQ(text,
            "vision = false\n"
            "\n[[camera_identity_map]]\n"
            "descriptor = \"usb-046d:0825\"\n"
            "port_path = \"\"\n"
            "label = \"C270\"\n"
            "local_key = \"map:0b5c1e7e-3a0c-4f7e-9d55-1c2f9a0e6b11\"\n"
            "\n[[camera_identity_map]]\n"
            "descriptor = \"usb-046d:0825\"\n"
            "port_path = \"1-2.3\"\n"
            "label = \"C270\"\n"
            "local_key = \"map:dup\"\n"
            "capability_override = \"\"\n");
  config_test::tomllib_read(text);
  EXPECT_EQ(read_ok(text).camera_identity_map, root.camera_identity_map);
  // An entry may also be an array of values in field order. Four values do for the five fields
  // because the last one is optional.
  EXPECT_EQ(read_ok("camera_identity_map = [[\"d\", \"p\", \"l\", \"k\"]]\n").camera_identity_map,
            std::vector{(CameraIdentityEntry{"d", "p", "l", "k", std::nullopt})});
}

// Compares whole messages, including the key path and the position. For an entry that lacks a
// field the position is that of its table header or its inner bracket; for a wrong type it is that
// of the value.
TEST_F(CameraLists, ReadFailures) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The length in a message is the index of the first value that is needed but absent, not the
  // size of the array. ["d"] has one value, yet reports 2: port_path at index 1 may be absent,
  // label at index 2 may not. Columns count from 1: "camera_identity_map = " takes 22 characters,
  // the outer bracket is column 23 and the inner one 24.
  const std::vector<Case> cases = {
      {"[[camera_identity_map]]\ndescriptor = \"d\"\nlocal_key = \"k\"\n",
       "missing field `label` for key `camera_identity_map[0]` at line 1 column 1"},
      {"camera_identity_map = [[\"d\", \"p\", \"l\"]]\n",
       "invalid length 3, expected struct CameraIdentityEntry with 5 elements for key `camera_identity_map[0]` at "
       "line 1 column 24"},
      {"camera_identity_map = [[\"d\"]]\n",
       "invalid length 2, expected struct CameraIdentityEntry with 5 elements for key `camera_identity_map[0]` at "
       "line 1 column 24"},
      {"[[vision_rtsp_secrets]]\ncamera_id = \"c\"\nusername = \"u\"\n",
       "missing field `password` for key `vision_rtsp_secrets[0]` at line 1 column 1"},
      {"[[lumetra_rtsp_secrets]]\npassword = \"p\"\n",
       "missing field `camera_id` for key `lumetra_rtsp_secrets[0]` at line 1 column 1"},
      {"vision_nvr_rtsp_secrets = [[\"h\", \"u\"]]\n",
       "invalid length 2, expected struct RtspSecretEntry with 3 elements for key `vision_nvr_rtsp_secrets[0]` at "
       "line 1 column 28"},
      {"[[vision_rtsp_secrets]]\ncamera_id = \"c\"\npassword = 7\n",
       "invalid type: integer `7`, expected a string for key `vision_rtsp_secrets[0].password` at line 3 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST_F(CameraLists, CredentialListsKeepDuplicatesAndStandInRootOrder) {
  // The recorder list has to come first here: after a [[...]] header, TOML would take the key as
  // part of that table.
  const Root root = read_ok(R"(
vision_nvr_rtsp_secrets = [["10.0.0.2", "admin", "nvr-pw"]]

[[vision_rtsp_secrets]]
camera_id = "src-1"
password = "first-pw"

[[vision_rtsp_secrets]]
camera_id = "src-1"
username = "viewer"
password = "second-pw"
)");
  // Two entries with the same camera_id both survive in their order. The reader does not merge
  // them, and the absent username of the first one reads as empty text.
  ASSERT_EQ(root.vision_rtsp_secrets.size(), 2u);
  EXPECT_EQ(root.vision_rtsp_secrets[0], (RtspSecretEntry{"src-1", "", SecretText("first-pw")}));
  EXPECT_EQ(root.vision_rtsp_secrets[1], (RtspSecretEntry{"src-1", "viewer", SecretText("second-pw")}));
  EXPECT_EQ(root.vision_nvr_rtsp_secrets, std::vector{(RtspSecretEntry{"10.0.0.2", "admin", SecretText("nvr-pw")})});

  const std::string text = written(root);
  const auto python = config_test::tomllib_read(text);
  std::vector<std::string> keys;
  for (auto it = python.begin(); it != python.end(); ++it) keys.push_back(it.key());
  // The order comes from the record and not from the input, where the recorder list stood first.
  // Sorting by name would also put vision_nvr_rtsp_secrets ahead of vision_rtsp_secrets, so this
  // needs a parser result that keeps the order of the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"vision", "vision_rtsp_secrets", "vision_nvr_rtsp_secrets"}));
  EXPECT_EQ(python["vision_rtsp_secrets"][0]["username"], "");
  // Passwords must reach the text in sealed form; the two reads below show that they can still be
  // opened with the same key.
  for (const char* plain : {"first-pw", "second-pw", "nvr-pw"}) EXPECT_THAT(text, ::testing::Not(HasSubstr(plain)));
  EXPECT_EQ(read_ok(text).vision_rtsp_secrets, root.vision_rtsp_secrets);
  EXPECT_EQ(read_ok(text).vision_nvr_rtsp_secrets, root.vision_nvr_rtsp_secrets);
}

namespace secrets_test {

using corvane::config::CameraLogin;
using corvane::config::HubConfig;

// Takes the password as SecretText, so that a caller can pass either an opened password or one
// that is still sealed.
RtspSecretEntry login_entry(std::string id, std::string user, SecretText password) {
  RtspSecretEntry entry;
  entry.camera_id = std::move(id);
  entry.username = std::move(user);
  entry.password = std::move(password);
  return entry;
}

// The camera's own entry is tried first and its id must match exactly; the recorder list is
// consulted by host when no such entry exists. Of the two cam-1 entries the first one wins, giving
// "own" and not "second".
TEST(LookupRtspCredentials, CameraEntryFirstThenTheRecorderHostKey) {
  HubConfig config;
  config.vision_rtsp_secrets = {login_entry("cam-1", "own", SecretText("p1")),
                                login_entry("cam-1", "second", SecretText("p2")),
                                login_entry("sealed", "s", SecretText::unopened("enc:xyz"))};
  // In this list camera_id holds the recorder's host. The keys are in lower case because the host
  // is trimmed and lowered before the comparison: " Nvr1 " becomes "nvr1". Lowering has to cover
  // letters beyond ASCII too, as the É case shows.
  config.vision_nvr_rtsp_secrets = {login_entry("nvr1", "rec", SecretText("p3")),
                                    login_entry("nvr-é", "uni", SecretText("p4"))};
  // The "CAM-1" row passes no host, so its empty result comes from the id alone. In the last row
  // the host nvr1 would match, but a camera entry whose password is still sealed ends the search
  // instead of falling through to the recorder.
  const struct {
    const char* name;
    std::string camera_id;
    std::optional<std::string> host;
    std::optional<CameraLogin> login;
  } cases[] = {
      {"camera entry beats the host", "cam-1", std::string("nvr1"), CameraLogin{"own", "p1"}},
      {"camera id byte for byte", "CAM-1", std::nullopt, std::nullopt},
      {"host trimmed and in lower case", "cam-2", std::string(" Nvr1 "), CameraLogin{"rec", "p3"}},
      {"non-ASCII host in lower case", "cam-2", std::string("NVR-É"), CameraLogin{"uni", "p4"}},
      {"blank host", "cam-2", std::string(" \t"), std::nullopt},
      {"unknown host", "cam-2", std::string("nvr2"), std::nullopt},
      {"a password that stayed sealed", "sealed", std::string("nvr1"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corvane::config::lookup_rtsp_credentials(config, c.camera_id, c.host), c.login) << c.name;
  }
}

// What a list holds, passwords opened: (id, user, password) per entry.
std::vector<std::tuple<std::string, std::string, std::string>> contents(const std::vector<RtspSecretEntry>& list) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  // A password that cannot be opened is listed as a marker text, so it shows up as a difference in
  // the comparison.
  for (const RtspSecretEntry& e : list)
    out.emplace_back(e.camera_id, e.username, std::string(e.password.plain().value_or("<sealed>")));
  return out;
}

TEST(RtspSecretListOperations, SetReplacesTheFirstEqualIdOrAppends) {
  using corvane::config::set_rtsp_secret;
  // cam-1 stands at both ends of the list, so a replacement at the wrong place, or of both
  // entries, would show.
  const std::vector<RtspSecretEntry> start = {login_entry("cam-1", "a", SecretText("p1")),
                                              login_entry("cam-2", "b", SecretText("p2")),
                                              login_entry("cam-1", "dup", SecretText("p3"))};
  const struct {
    const char* name;
    std::string id;
    std::vector<std::tuple<std::string, std::string, std::string>> expected;
  } cases[] = {
      {"first of two equal ids replaced in place",
       "cam-1",
       {{"cam-1", "u", "pw"}, {"cam-2", "b", "p2"}, {"cam-1", "dup", "p3"}}},
      {"blanks count: appended",
       " cam-2",
       {{"cam-1", "a", "p1"}, {"cam-2", "b", "p2"}, {"cam-1", "dup", "p3"}, {" cam-2", "u", "pw"}}},
      {"case counts: appended",
       "CAM-1",
       {{"cam-1", "a", "p1"}, {"cam-2", "b", "p2"}, {"cam-1", "dup", "p3"}, {"CAM-1", "u", "pw"}}},
  };
  for (const auto& c : cases) {
    // A new copy for each case, because set_rtsp_secret changes the list it is given.
    std::vector<RtspSecretEntry> list = start;
    set_rtsp_secret(list, c.id, "u", "pw");
    EXPECT_EQ(contents(list), c.expected) << c.name;
  }
  // The pack camera's form works on `lumetra_rtsp_secrets` and nothing else.
  HubConfig config;
  config.vision_rtsp_secrets = start;
  // The first call appends to an empty list and the second finds that entry and replaces user and
  // password, which leaves one entry and not two. The cam-1 entries in vision_rtsp_secrets stay as
  // they were.
  set_rtsp_secret(config, "cam-1", "u", "pw");
  set_rtsp_secret(config, "cam-1", "u2", "pw2");
  EXPECT_EQ(contents(config.lumetra_rtsp_secrets),
            (std::vector<std::tuple<std::string, std::string, std::string>>{{"cam-1", "u2", "pw2"}}));
  EXPECT_EQ(config.vision_rtsp_secrets, start);
}

TEST(RtspSecretListOperations, RemoveTakesEveryByteEqualEntryAndHasLooksExactly) {
  HubConfig config;
  // Entries 0 and 3 have the id cam-1; entry 1 has a trailing blank and so counts as another
  // camera. Removal takes the first two named, and the others keep their order.
  config.lumetra_rtsp_secrets = {
      login_entry("cam-1", "a", SecretText("p1")), login_entry("cam-1 ", "b", SecretText("p2")),
      login_entry("cam-2", "c", SecretText("p3")), login_entry("cam-1", "d", SecretText("p4"))};
  EXPECT_TRUE(corvane::config::has_rtsp_secret(config, "cam-1"));
  EXPECT_FALSE(corvane::config::has_rtsp_secret(config, "Cam-1"));
  EXPECT_FALSE(corvane::config::has_rtsp_secret(config, ""));

  EXPECT_TRUE(corvane::config::remove_rtsp_secret(config, "cam-1"));
  EXPECT_EQ(contents(config.lumetra_rtsp_secrets), (std::vector<std::tuple<std::string, std::string, std::string>>{
                                                       {"cam-1 ", "b", "p2"}, {"cam-2", "c", "p3"}}));
  EXPECT_FALSE(corvane::config::has_rtsp_secret(config, "cam-1"));
  // The result tells whether an entry was removed: true above, false now that none is left, with
  // the list unchanged.
  EXPECT_FALSE(corvane::config::remove_rtsp_secret(config, "cam-1"));
  EXPECT_EQ(config.lumetra_rtsp_secrets.size(), 2u);
}

TEST(RtspSecretListOperations, HasCountsAPasswordThatCannotBeOpenedAsMissing) {
  // A password sealed under another key, read through the TOML codec as config.toml is.
  config_test::TempSealer theirs;
  // A second key: what `theirs` seals, `ours` cannot open. The read still succeeds and hands over
  // the entry with its password unopened.
  config_test::TempSealer ours;
  Root stored;
  stored.lumetra_rtsp_secrets = {login_entry("cam-1", "u", SecretText("pw"))};
  const auto text = codec::write_toml(stored, &theirs.sealer);
  ASSERT_TRUE(text) << text.error().text;
  const auto foreign = codec::read_toml<Root>(*text, &ours.sealer);
  ASSERT_TRUE(foreign) << foreign.error().text;
  // Makes sure the password really stayed sealed; otherwise the table rows built from this entry
  // would not test what their names say.
  ASSERT_TRUE(foreign->lumetra_rtsp_secrets.at(0).password.is_unopened());
  const RtspSecretEntry sealed_elsewhere = foreign->lumetra_rtsp_secrets.at(0);

  // An empty password counts as present, since the question is whether it can be opened. The first
  // entry with the id decides, so a usable duplicate behind a sealed one does not help, while a
  // sealed entry of another camera has no effect.
  const struct {
    const char* name;
    std::vector<RtspSecretEntry> entries;
    bool has;
  } cases[] = {
      {"plain password", {login_entry("cam-1", "u", SecretText("pw"))}, true},
      {"empty plain password", {login_entry("cam-1", "u", SecretText(""))}, true},
      {"sealed under another key", {sealed_elsewhere}, false},
      {"unopened text", {login_entry("cam-1", "u", SecretText::unopened("sealed:v1:AAAA"))}, false},
      {"the first entry decides", {sealed_elsewhere, login_entry("cam-1", "u", SecretText("pw"))}, false},
      {"an unopened entry of another camera",
       {login_entry("cam-2", "u", SecretText::unopened("x")), login_entry("cam-1", "u", SecretText("pw"))},
       true},
  };
  for (const auto& c : cases) {
    HubConfig config;
    config.lumetra_rtsp_secrets = c.entries;
    EXPECT_EQ(corvane::config::has_rtsp_secret(config, "cam-1"), c.has) << c.name;
  }
}

// A request's camera_id is used if it is text and not blank after trimming; otherwise the
// configured id is used, trimmed as well. If that is absent or blank too, there is no camera.
TEST(RtspSecretListOperations, CameraParamAndComparison) {
  using corvane::config::CameraIdMatch;
  HubConfig configured;
  configured.lumetra.camera_id = " cam-1 ";
  HubConfig unset;
  // Cleared explicitly, so that the case does not depend on the default of HubConfig.
  unset.lumetra.camera_id.reset();
  HubConfig blank;
  blank.lumetra.camera_id = " \t";
  const struct {
    const char* name;
    const HubConfig* config;
    nlohmann::json params;
    std::optional<std::string> camera;
  } resolutions[] = {
      {"given id trimmed", &configured, {{"camera_id", "\tcam-9 "}}, "cam-9"},
      {"blank given id: the configured one, trimmed", &configured, {{"camera_id", "  "}}, "cam-1"},
      {"non-text given id counts as absent", &configured, {{"camera_id", 7}}, "cam-1"},
      {"params not an object", &configured, nlohmann::json::array({"cam-9"}), "cam-1"},
      {"nothing given, nothing configured", &unset, nlohmann::json(), std::nullopt},
      {"nothing given, a blank configured id", &blank, nlohmann::json::object(), std::nullopt},
  };
  for (const auto& c : resolutions)
    EXPECT_EQ(corvane::config::resolve_camera_param(*c.config, c.params), c.camera) << c.name;

  // The configured id is trimmed before the comparison and a blank one counts as none registered.
  // Case matters: "cam-1" and "CAM-1" are different cameras.
  const struct {
    std::optional<std::string> configured;
    std::string given;
    CameraIdMatch match;
  } comparisons[] = {
      {std::nullopt, "cam-1", CameraIdMatch::kNoneRegistered},
      {std::string(" \t"), "cam-1", CameraIdMatch::kNoneRegistered},
      {std::string(" cam-1 "), "cam-1", CameraIdMatch::kSame},
      {std::string("cam-1"), "CAM-1", CameraIdMatch::kDifferent},
      {std::string("cam-1"), "cam-2", CameraIdMatch::kDifferent},
  };
  for (const auto& c : comparisons) {
    EXPECT_EQ(corvane::config::compare_camera_id(c.configured, c.given), c.match)
        << c.configured.value_or("<none>") << " / " << c.given;
  }
}

}  // namespace secrets_test
