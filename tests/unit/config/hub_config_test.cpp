/*
 * Checks that the configuration record survives the way to TOML text and back, and that bad text
 * is refused with an error that says where it is. The default record is held against a golden
 * text, a record with changed values makes a full round trip, and a table of small inputs is read,
 * checked, rewritten and read again. Python's tomllib acts as a second reader, so a mistake shared
 * by the C++ reader and writer can still show. TestSealer makes sealed secrets predictable, which
 * lets the tests search the written text for them.
 */
#include "core/config/hub_config.hpp"

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/tomllib.hpp"
#include "tests/unit/config/dimensioning_golden.hpp"

using corvane::SecretText;
using corvane::WallTime;
using namespace corvane::config;
namespace codec = corvane::codec;

namespace {

// The parse result is dereferenced without a check, so pass only valid RFC 3339 literals.
WallTime at(std::string_view text) { return *corvane::parse_rfc3339(text); }

// Uses EXPECT_TRUE because the ASSERT macros need a function that returns void. A failed read
// hands back a default record so that the caller can go on; the test is already marked as failed
// by then, even if a later comparison with the defaults succeeds.
HubConfig read_ok(const std::string& text) {
  auto config = read_hub_config_toml(text, nullptr);
  EXPECT_TRUE(config) << text << "\n" << (config ? "" : config.error().text);
  return config ? *config : HubConfig{};
}

// Leaving out the sealer suits only records without secrets, since writing a secret with no sealer
// is an error. A failure is recorded here and gives an empty string.
std::string write_ok(const HubConfig& config, const codec::Sealer* sealer = nullptr) {
  auto text = write_hub_config_toml(config, sealer);
  EXPECT_TRUE(text) << (text ? "" : text.error().text);
  return text ? *text : std::string();
}

// What Python's tomllib reads from a text, as JSON (date-times are never bare values here).
nlohmann::json python_view(const std::string& text) {
  // Dumping and parsing again yields the plain nlohmann::json type, whose objects sort their keys.
  // Comparisons made on it therefore check names and values but not the order in the file.
  return nlohmann::json::parse(corvane::testing::tomllib_read(text).dump());
}

// Seals by prefixing and reversing, so a test sees that the text in the file is not the plain one.
class TestSealer final : public codec::Sealer {
 public:
  // The prefix alone tells a sealed value from a plain one, which is how a plain secret in the
  // input can be recognised and read as it stands.
  bool is_sealed(std::string_view stored) const override { return stored.starts_with("sealed:"); }
  corvane::Result<std::string> seal(std::string_view plain) const override {
    // "abc" becomes "sealed:cba". The same input gives the same output each time, and the round
    // trip test relies on this when it compares two written texts.
    return "sealed:" + std::string(plain.rbegin(), plain.rend());
  }
  corvane::Result<std::string> unseal(std::string_view sealed) const override {
    // 7 is the length of "sealed:". The text must already have that prefix, because remove_prefix
    // on a shorter view is undefined behaviour.
    sealed.remove_prefix(7);
    return std::string(sealed.rbegin(), sealed.rend());
  }
};

// The exact text of a default record, blank lines and key order included. Optional keys without a
// value, such as token_hash and warehouse_name, are left out, and so is the whole
// live_debug_last_effective table. Plain strings are written even when empty. Empty lists differ:
// printers, scales and frame_pipeline.cameras appear as [], while the secret lists,
// lumetra.cameras and camera_identity_map do not appear. A new key with a default value has to be
// added here and in the JSON of the test below.
const std::string kDefaultText = std::string(R"(format_version = 0
printers = []
scales = []

[hub]
token_salt = ""
pairing_code = ""
setup_done = false
lan_mode = false
hub_id = ""
debug_logging = true

[cloud]
enabled = false
supabase_url = ""
supabase_anon_key = ""
organization_id = ""

[lumetra]
enabled = false
source_type = "uvc"
device = ""
width = 1280
height = 720
fps = 30
capture_auto = false
live_enabled = true
live_bitrate_kbps = 1500
segments_dir = ""
disk_cap_gb = 100
ring_hours = 72
segment_seconds = 60
inference_mode = "local"
inference_endpoint = ""

[frame_pipeline]
enabled = false
interval_secs = 30
wall_interval_secs = 10
cameras = []

[vision]
enabled = false
ring_seconds = 600
segment_seconds = 60
dev_sources_enabled = false

[edge_console]
port = 8080
admin_salt = ""

[edge_console.network]
intent_set = false
dhcp = true

[standalone]
enabled = false
supabase_url = ""
supabase_anon_key = ""
station_name = ""
scan_timing_mode = "seal_scan"
lan_retrieval_port = 18444

)") + config_test::kDefaultDimensioningText;

}  // namespace

TEST(HubConfig, DefaultRecordGoldenText) {
  EXPECT_EQ(write_ok(default_hub_config()), kDefaultText);
  // An empty text and the fully written default must give the same record, so leaving a key out
  // means the same as writing its default.
  EXPECT_EQ(read_ok(""), default_hub_config());
  EXPECT_EQ(read_ok(kDefaultText), default_hub_config());
  // nlohmann compares numbers by value, so 10 and 10.0 count as equal here. The spelling of a
  // number is fixed by the text comparison above, not by this one.
  const auto expected = nlohmann::json::parse(R"({
    "format_version": 0,
    "printers": [],
    "scales": [],
    "hub": {"token_salt": "", "pairing_code": "", "setup_done": false, "lan_mode": false, "hub_id": "",
            "debug_logging": true},
    "cloud": {"enabled": false, "supabase_url": "", "supabase_anon_key": "", "organization_id": ""},
    "lumetra": {"enabled": false, "source_type": "uvc", "device": "", "width": 1280, "height": 720, "fps": 30,
                "capture_auto": false, "live_enabled": true, "live_bitrate_kbps": 1500, "segments_dir": "",
                "disk_cap_gb": 100, "ring_hours": 72, "segment_seconds": 60, "inference_mode": "local",
                "inference_endpoint": ""},
    "frame_pipeline": {"enabled": false, "interval_secs": 30, "wall_interval_secs": 10, "cameras": []},
    "vision": {"enabled": false, "ring_seconds": 600, "segment_seconds": 60, "dev_sources_enabled": false},
    "edge_console": {"port": 8080, "admin_salt": "", "network": {"intent_set": false, "dhcp": true}},
    "standalone": {"enabled": false, "supabase_url": "", "supabase_anon_key": "", "station_name": "",
                   "scan_timing_mode": "seal_scan", "lan_retrieval_port": 18444},
    "dimensioning": {
      "enabled": false, "method": "static_top", "python": "python3", "confidence_threshold": 0.55,
      "valid_days": 90, "due_warn_days": 7, "drift_tolerance_mm": 10.0, "pallet_length_mm": 1200,
      "pallet_width_mm": 1000, "pallet_base_mm": 144, "overhang_threshold_mm": 25, "camera_mode": "single",
      "primary_camera": "a", "dual_residual_tolerance_mm": 10.0,
      "calibration": {"scale": 0.0}, "calibration_b": {"scale": 0.0}, "dual_alignment": {},
      "hiprec": {"adapter": "", "acceptance": {"status": "pending"}},
      "support": {"mode": "plane", "pad_deviation_tolerance_mm": 10.0},
      "dispatch": {"csv_enabled": false,
                   "csv_columns": ["measured_at", "subject_ref", "subject_code", "length_mm", "width_mm",
                                   "height_mm", "dim_volume_cm3", "weight_g", "station_code"],
                   "serial_enabled": false, "serial_template": "{L}x{W}x{H}mm {WEIGHT_KG}kg",
                   "wedge_enabled": false, "wedge_template": "{L}\t{W}\t{H}\t{WEIGHT_KG}", "wedge_enter": true}}})");
  EXPECT_EQ(python_view(kDefaultText), expected);
}

// Gives the hub, cloud, edge_console, standalone and live debug parts values that mostly differ
// from the defaults, so that a key dropped by the writer or the reader shows up as a difference.
// The brace lists assign by position: a field inserted in the middle of a section moves the values
// after it, and the list has to be changed with it.
TEST(HubConfig, EveryKeyRoundTrips) {
  HubConfig config;
  config.format_version = 3;
  config.hub = {"0123456789abcdef0123456789abcdef",
                "hash",
                "234567",
                "765432",
                at("2024-05-02T08:30:00Z"),
                at("2024-05-01T08:30:00.123456789Z"),
                "Desk 1",
                true,
                true,
                "id",
                false,
                "tavrin",
                "0.1.0"};
  config.cloud = {
      true,        "https://db.example",         "anon", "org", "wh", "row", "org2", "https://wms.quillory.example", "",
      "Warehouse", {"supabase.co", "db.example"}};
  config.edge_console.port = 9000;
  config.edge_console.admin_salt = "salt";
  config.edge_console.admin_password_hash = "pw";
  config.edge_console.tenant_locale = "zh-CN";
  config.edge_console.claim_serial = "S1";
  config.edge_console.claim_token = SecretText("claim-secret");
  config.edge_console.claimed_at = at("2024-01-01T00:00:00.5Z");
  config.edge_console.device_private_key = SecretText("private-key");
  config.edge_console.device_public_key = "public-key";
  config.edge_console.pair_code = "999";
  config.edge_console.pair_code_expires_at = at("2024-01-02T00:00:00Z");
  config.edge_console.network = {true, false, "10.0.0.5", "255.255.255.0", "10.0.0.1", "10.0.0.2"};
  // The empty string and the 0 stand for scan_timing_mode and lan_retrieval_port. They are real
  // values and must come back as such, not be replaced by the defaults "seal_scan" and 18444.
  config.standalone = {true, "https://s.example", "key", "https://api", "Station", "", 0, "org", "row", "hash", -3};
  // The optional is absent by default, so it is first filled with defaults. Two keys are then
  // changed, "info" to "debug" and 30 to 7, to tell a value that was read from one that was merely
  // defaulted.
  config.live_debug_last_effective = LiveDebugParams{};
  config.live_debug_last_effective->live_log_level = "debug";
  config.live_debug_last_effective->sync_fallback_interval_secs = 7;

  const TestSealer sealer;
  const std::string text = write_ok(config, &sealer);
  EXPECT_EQ(text.find("claim-secret"), std::string::npos) << text;
  // The search has a hyphen, so it finds the secret's value but not the key name
  // device_private_key, which is expected in the text.
  EXPECT_EQ(text.find("private-key"), std::string::npos) << text;
  // The sealed form is the plain text reversed behind the prefix, so "claim-secret" has to appear
  // as "sealed:terces-mialc".
  EXPECT_NE(text.find("claim_token = \"sealed:terces-mialc\""), std::string::npos) << text;
  auto back = read_hub_config_toml(text, &sealer);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, config);
  // Writing the record that was read must reproduce the text exactly, so loading and saving a file
  // again does not change it.
  EXPECT_EQ(write_ok(*back, &sealer), text);

  const auto python = python_view(text);
  // All nine digits of the fraction must be kept; rounding to microseconds or milliseconds would
  // fail here.
  EXPECT_EQ(python["hub"]["pairing_code_rotated_at"], "2024-05-01T08:30:00.123456789Z");
  EXPECT_EQ(python["standalone"]["heartbeat_db_throttle_minutes"], -3);
  // Once the table is present all 26 keys are written, including the 24 that still have their
  // default.
  EXPECT_EQ(python["live_debug_last_effective"].size(), 26u);
  EXPECT_EQ(python["edge_console"]["network"]["dns"], "10.0.0.2");
  EXPECT_EQ(python["cloud"]["extra_backend_domains"], nlohmann::json({"supabase.co", "db.example"}));
}

// Without a sealer the write has to fail as a whole instead of putting the secret in the file as
// plain text. The error text is checked too, because it must not repeat the secret.
TEST(HubConfig, SecretWithoutSealerIsNotWritten) {
  HubConfig config;
  config.edge_console.claim_token = SecretText("claim-secret");
  auto text = write_hub_config_toml(config, nullptr);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text.find("claim-secret"), std::string::npos);
}

// Runs each input through the same steps: read, check the record, write, search the new text, then
// read that text and compare the records. The search strings end in a newline where the whole
// value matters, so "port = 1234\n" would not match 12345. A block of several lines also fixes the
// order of its keys and shows that no other key stands between them.
TEST(HubConfig, ReadingAndWritingBack) {
  struct Case {
    std::string name;
    std::string input;
    std::function<void(const HubConfig&)> check;
    std::vector<std::string> written;      // lines or blocks the rewritten text holds
    std::vector<std::string> not_written;  // texts it must not hold
  };
  // Times are kept as instants and written in UTC: 16:30 at +08:00 is written as 08:30Z, and a
  // fraction of .5 comes out as .500. A static address does not switch dhcp off by itself; that
  // takes an explicit "dhcp = false".
  const std::vector<Case> cases = {
      {"missing debug_logging reads true",
       "[hub]\nsetup_done = true\n",
       [](const HubConfig& c) {
         // The default is true, so a missing key must not fall back to the false of a plain bool.
         // The next case makes sure that an explicit false is still respected.
         EXPECT_TRUE(c.hub.debug_logging);
         EXPECT_TRUE(c.hub.setup_done);
       },
       {"debug_logging = true\n"},
       {}},
      {"debug_logging false stays false",
       "[hub]\ndebug_logging = false\n",
       [](const HubConfig& c) { EXPECT_FALSE(c.hub.debug_logging); },
       {"debug_logging = false\n"},
       {}},
      {"offset time written in UTC",
       "[hub]\npairing_code_rotated_at = \"2024-05-01T16:30:00+08:00\"\n",
       [](const HubConfig& c) { EXPECT_EQ(c.hub.pairing_code_rotated_at, at("2024-05-01T08:30:00Z")); },
       {"pairing_code_rotated_at = \"2024-05-01T08:30:00Z\"\n"},
       {"+08:00"}},
      {"claimed_at with offset and fraction",
       "[edge_console]\nclaimed_at = \"2024-05-01T16:30:05.5+08:00\"\n",
       [](const HubConfig& c) { EXPECT_EQ(c.edge_console.claimed_at, at("2024-05-01T08:30:05.500Z")); },
       {"claimed_at = \"2024-05-01T08:30:05.500Z\"\n"},
       {}},
      {"empty org_name kept, absent names stay absent",
       "[cloud]\norg_name = \"\"\n",
       [](const HubConfig& c) {
         // An optional string has two different empty states. org_name = "" is a value and is
         // written again, while warehouse_name was never given, stays without a value and must not
         // appear in the output.
         EXPECT_EQ(c.cloud.org_name, std::optional<std::string>(""));
         EXPECT_FALSE(c.cloud.warehouse_name);
       },
       {"org_name = \"\"\n"},
       {"warehouse_name", "display_name"}},
      {"cloud with only enabled",
       "[cloud]\nenabled = true\n",
       [](const HubConfig& c) {
         CloudSection expected;
         expected.enabled = true;
         EXPECT_EQ(c.cloud, expected);
       },
       {"[cloud]\nenabled = true\nsupabase_url = \"\"\nsupabase_anon_key = \"\"\norganization_id = \"\"\n"},
       {}},
      {"hub as three strings",
       "hub = [\"salt\", \"hash\", \"234567\"]\n",
       [](const HubConfig& c) {
         // A section may also be an array, whose elements fill the keys in their declared order.
         // The three strings go to token_salt, token_hash and pairing_code, and the remaining keys
         // keep their defaults. The section is written back as a normal table.
         HubSection expected;
         expected.token_salt = "salt";
         expected.token_hash = "hash";
         expected.pairing_code = "234567";
         EXPECT_EQ(c.hub, expected);
       },
       {"[hub]\ntoken_salt = \"salt\"\ntoken_hash = \"hash\"\npairing_code = \"234567\"\n"},
       {}},
      {"sections in the array form",
       "cloud = [true, \"u\"]\nedge_console = [1234]\nstandalone = []\n",
       [](const HubConfig& c) {
         // An array may be shorter than the section: two elements set enabled and supabase_url,
         // one sets the port, and none leaves all of standalone at its defaults.
         EXPECT_TRUE(c.cloud.enabled);
         EXPECT_EQ(c.cloud.supabase_url, "u");
         EXPECT_EQ(c.edge_console.port, 1234);
         EXPECT_EQ(c.standalone, default_standalone_section_for_tests());
       },
       {"port = 1234\n"},
       {}},
      {"Hub and unknown keys dropped",
       "Hub = { token_salt = \"x\" }\nnewer = 1\n[cloud]\nfuture_key = [1, 2]\n[edge_console]\nextra = \"y\"\n",
       [](const HubConfig& c) { EXPECT_EQ(c, default_hub_config()); },
       {},
       {"Hub", "newer", "future_key", "extra"}},
      {"format_version kept",
       "format_version = 7\n",
       [](const HubConfig& c) {
         // The version number is carried through as read; it is not reset to the default 0 and
         // does not change how the other keys are read.
         HubConfig expected;
         expected.format_version = 7;
         EXPECT_EQ(c, expected);
       },
       {"format_version = 7\n"},
       {}},
      {"empty inline hub reads as the default",
       "hub = {}\n",
       [](const HubConfig& c) { EXPECT_EQ(c.hub, default_hub_section_for_tests()); },
       {},
       {}},
      {"a section given as a bare date-time reads as its default",
       "standalone = 1979-05-27T07:32:00Z\n",
       [](const HubConfig& c) { EXPECT_EQ(c.standalone, default_standalone_section_for_tests()); },
       {},
       {}},
      {"empty live_debug_last_effective table gives all 26 keys",
       "[live_debug_last_effective]\n",
       [](const HubConfig& c) { EXPECT_EQ(c.live_debug_last_effective, LiveDebugParams{}); },
       {"[live_debug_last_effective]\nclaim_poll_interval_secs = 5\nlive_log_level = \"info\"\n",
        "claim_fallback_interval_secs = 60\nsync_fallback_interval_secs = 30\n"},
       {}},
      {"live_debug_last_effective [10] sets the first key",
       "live_debug_last_effective = [10]\n",
       [](const HubConfig& c) {
         // The single element goes to claim_poll_interval_secs. A second element would have to be
         // a string, as live_log_level comes next; ReadingFailures uses [10, 20] to show this.
         LiveDebugParams expected;
         expected.claim_poll_interval_secs = 10;
         EXPECT_EQ(c.live_debug_last_effective, expected);
       },
       {"claim_poll_interval_secs = 10\n"},
       {}},
      {"live_debug_last_effective as an empty array",
       "live_debug_last_effective = []\n",
       [](const HubConfig& c) { EXPECT_EQ(c.live_debug_last_effective, LiveDebugParams{}); },
       {},
       {}},
      {"no live_debug_last_effective stays absent",
       "[hub]\n",
       [](const HubConfig& c) { EXPECT_FALSE(c.live_debug_last_effective); },
       {},
       {"live_debug"}},
      {"edge_console without network",
       "[edge_console]\nport = 8081\n",
       [](const HubConfig& c) { EXPECT_EQ(c.edge_console.network, default_edge_network_intent_for_tests()); },
       {"[edge_console.network]\nintent_set = false\ndhcp = true\n"},
       {}},
      {"inline network with dhcp false and ip",
       "edge_console = { network = { dhcp = false, ip = \"10.0.0.5\" } }\n",
       [](const HubConfig& c) {
         // Only dhcp and ip are given, so the other addresses stay absent. The expected block ends
         // with a blank line, which shows that no further key follows ip in the table.
         EdgeNetworkIntent expected;
         expected.dhcp = false;
         expected.ip = "10.0.0.5";
         EXPECT_EQ(c.edge_console.network, expected);
       },
       {"[edge_console.network]\nintent_set = false\ndhcp = false\nip = \"10.0.0.5\"\n\n"},
       {"netmask"}},
      {"static network without dhcp key keeps dhcp",
       "[edge_console.network]\nip = \"10.0.0.5\"\nnetmask = \"255.0.0.0\"\ngateway = \"10.0.0.1\"\n",
       [](const HubConfig& c) { EXPECT_TRUE(c.edge_console.network.dhcp); },
       {},
       {}},
      {"ports 0 and 65535",
       "[edge_console]\nport = 0\n[standalone]\nlan_retrieval_port = 65535\n",
       [](const HubConfig& c) {
         // Both ends of the u16 range are accepted. Port 0 is an ordinary value and is not taken
         // as "not set", which would bring back 8080. The next case swaps the two values so that
         // each port is tried at both ends.
         EXPECT_EQ(c.edge_console.port, 0);
         EXPECT_EQ(c.standalone.lan_retrieval_port, 65535);
       },
       {"port = 0\n", "lan_retrieval_port = 65535\n"},
       {}},
      {"edge port 65535 and retrieval port 0",
       "[edge_console]\nport = 65535\n[standalone]\nlan_retrieval_port = 0\n",
       [](const HubConfig& c) {
         EXPECT_EQ(c.edge_console.port, 65535);
         EXPECT_EQ(c.standalone.lan_retrieval_port, 0);
       },
       {},
       {}},
      {"heartbeat throttle absent",
       "[standalone]\n",
       [](const HubConfig& c) { EXPECT_FALSE(c.standalone.heartbeat_db_throttle_minutes); },
       {},
       {"heartbeat_db_throttle_minutes"}},
      {"heartbeat throttle 0",
       "[standalone]\nheartbeat_db_throttle_minutes = 0\n",
       [](const HubConfig& c) { EXPECT_EQ(c.standalone.heartbeat_db_throttle_minutes, 0); },
       {"heartbeat_db_throttle_minutes = 0\n"},
       {}},
      {"heartbeat throttle negative",
       "[standalone]\nheartbeat_db_throttle_minutes = -3\n",
       [](const HubConfig& c) { EXPECT_EQ(c.standalone.heartbeat_db_throttle_minutes, -3); },
       {"heartbeat_db_throttle_minutes = -3\n"},
       {}},
      {"scan_timing_mode absent",
       "[standalone]\nenabled = true\n",
       [](const HubConfig& c) { EXPECT_EQ(c.standalone.scan_timing_mode, "seal_scan"); },
       {"scan_timing_mode = \"seal_scan\"\n"},
       {}},
      {"scan_timing_mode empty",
       "[standalone]\nscan_timing_mode = \"\"\n",
       [](const HubConfig& c) { EXPECT_EQ(c.standalone.scan_timing_mode, ""); },
       {"scan_timing_mode = \"\"\n"},
       {}},
      {"plain secrets from an old file read as plain",
       "[edge_console]\nclaim_token = \"abc\"\n",
       [](const HubConfig& c) { EXPECT_EQ(c.edge_console.claim_token, SecretText("abc")); },
       {"sealed:cba"},
       {}},
  };
  // The last case depends on this sealer: "abc" lacks the prefix and is read as it stands, then
  // written as "sealed:cba". A plain secret is thus sealed the next time the record is written.
  const TestSealer sealer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = read_hub_config_toml(c.input, &sealer);
    // A failed ASSERT leaves the whole test, so the cases after this one do not run. Failures
    // inside check are EXPECTs, which are recorded while the loop goes on.
    ASSERT_TRUE(config) << config.error().text;
    c.check(*config);
    const std::string text = write_ok(*config, &sealer);
    for (const auto& part : c.written) EXPECT_NE(text.find(part), std::string::npos) << part << "\nin\n" << text;
    // This is a search for a substring, so an entry must not be part of any key that is rightly
    // written. "Hub" works because the search is case-sensitive and the table is called [hub].
    for (const auto& part : c.not_written) EXPECT_EQ(text.find(part), std::string::npos) << part << "\nin\n" << text;
    auto back = read_hub_config_toml(text, &sealer);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, *config);
  }
}

// A wrong type and a value out of range get different messages: 18444.0 is refused as a floating
// point number although it is whole, while 70000 and -1 are integers that do not fit in a u16. A
// time must be a quoted string, so a bare TOML date-time is refused too. The column points at the
// value, not at the key: "setup_done = " takes 13 characters, so its value starts at column 14.
TEST(HubConfig, ReadingFailures) {
  struct Case {
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[hub]\npairing_code_rotated_at = 2024-05-01T08:30:00Z\n",
       "invalid type: datetime, expected a formatted date and time string for key `hub.pairing_code_rotated_at` at "
       "line 2 column 27"},
      {"[hub]\nsetup_done = \"true\"\n",
       "invalid type: string \"true\", expected a boolean for key `hub.setup_done` at line 2 column 14"},
      {"[edge_console]\nport = 70000\n",
       "invalid value: integer `70000`, expected u16 for key `edge_console.port` at line 2 column 8"},
      {"[edge_console]\nport = -1\n",
       "invalid value: integer `-1`, expected u16 for key `edge_console.port` at line 2 column 8"},
      {"[standalone]\nlan_retrieval_port = 18444.0\n",
       "invalid type: floating point `18444.0`, expected u16 for key `standalone.lan_retrieval_port` at line 2 "
       "column 22"},
      {"[standalone]\nlan_retrieval_port = 70000\n",
       "invalid value: integer `70000`, expected u16 for key `standalone.lan_retrieval_port` at line 2 column 22"},
      {"live_debug_last_effective = [10, 20]\n",
       "invalid type: integer `20`, expected a string for key `live_debug_last_effective.live_log_level` at line 1 "
       "column 34"},
      {"[live_debug_last_effective]\nclaim_poll_interval_secs = -5\n",
       "invalid value: integer `-5`, expected u64 for key `live_debug_last_effective.claim_poll_interval_secs` at "
       "line 2 column 28"},
      {"[edge_console]\nclaimed_at = \"yesterday\"\n", ""},
      {"[hub]\nhub_id = \"a\"\nhub_id = \"b\"\n", ""},
      {"format_version = -1\n", ""},
      {"[edge_console]\nnetwork = \"dhcp\"\n", ""},
  };
  for (const auto& c : cases) {
    auto config = read_hub_config_toml(c.input, nullptr);
    ASSERT_FALSE(config) << c.input;
    // An empty error in the table does not mean an empty message. It marks the cases whose wording
    // is left open, such as a duplicate key or a time that cannot be parsed.
    if (!c.error.empty()) {
      EXPECT_EQ(config.error().text, c.error) << c.input;
    } else {
      // Even with free wording the message has to give a position, so that the bad line can be
      // found in the file.
      EXPECT_NE(config.error().text.find(" at line "), std::string::npos) << config.error().text;
    }
  }
}
